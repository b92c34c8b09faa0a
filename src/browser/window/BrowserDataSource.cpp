#include "BrowserDataSource.h"

#include "browser/ThumbnailSource.h"
#include "document/MultiDataStore.h"
#include "document/PhotoDocument.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

namespace orvanta {

namespace {

// A raw's embedded preview whose raw cannot be developed: a red disc with a
// white bar across, in the lower left corner (a narrow cell cuts off the
// right), a fifth of the shorter side.
void paintCannotDevelopBadge(QImage &image) {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal d = std::max(12.0, std::min(image.width(), image.height()) / 5.0), m = d / 6;
    const QRectF disc(m, image.height() - d - m, d, d);
    p.setPen(QPen(Qt::white, std::max(1.0, d / 12)));
    p.setBrush(QColor(200, 30, 30));
    p.drawEllipse(disc);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(disc.left() + d * 0.22, disc.center().y() - d * 0.08, d * 0.56, d * 0.16));
}

// What a cell shows for a picture file that gives no picture: a frame with
// a crossed-out picture and the words.
QImage cannotBeReadPicture(int size) {
    QImage image(size, size * 3 / 4, QImage::Format_RGBA8888);
    image.fill(QColor(90, 90, 90));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF glyph(size * 0.35, size * 0.12, size * 0.3, size * 0.24);
    p.setPen(QPen(QColor(200, 200, 200), std::max(1.5, size / 80.0)));
    p.setBrush(Qt::NoBrush);
    p.drawRect(glyph);
    p.drawLine(glyph.topLeft(), glyph.bottomRight());
    p.drawLine(glyph.bottomLeft(), glyph.topRight());
    QFont font = p.font();
    font.setPixelSize(std::max(9, size / 12));
    p.setFont(font);
    p.drawText(QRectF(0, size * 0.42, size, size * 0.2), Qt::AlignCenter, "Cannot be read");
    return image;
}

} // namespace

namespace {

// Every model alive: their work is stopped before the process ends, also
// where a window outlives the event loop (a develop running on into the
// engines' static destruction would crash the exit).
std::mutex liveLock;
std::set<BrowserDataSource *> &live() {
    static auto *models = new std::set<BrowserDataSource *>;
    return *models;
}

void stopEveryModel() {
    std::lock_guard lock(liveLock);
    for (auto *m : live())
        m->stopWork();
}

} // namespace

BrowserDataSource::BrowserDataSource(QObject *parent)
    : QAbstractListModel(parent), masterCache(std::make_shared<ThumbnailCache<QImage>>(1000)),
      alive_(std::make_shared<int>(0)) {
    static const bool hooked = [] {
        qAddPostRoutine(stopEveryModel);
        return true;
    }();
    (void)hooked;
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { stopWork(); });
    std::lock_guard lock(liveLock);
    live().insert(this);
}

BrowserDataSource::~BrowserDataSource() {
    {
        std::lock_guard lock(liveLock);
        live().erase(this);
    }
    stopWork();
}

void BrowserDataSource::stopWork() {
    // The queued thumbnails see the model gone and end at once; the one
    // being made is finished, so that nothing runs on as the process ends.
    alive_.reset();
    tasks_.wait();
}

namespace {

// Whether the catalog holds settings for the file: an image opened and
// edited (a raw or a Photo CD pack; the picture files are not documents).
bool hasSettingsOfItsOwn(const std::string &path) {
    const QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
    if (suffix == "jpg" || suffix == "jpeg" || suffix == "png" || suffix == "tif" || suffix == "tiff")
        return false;
    auto entry =
        MultiDataStore::sharedMultiDataStore()->dataStoreForStore(kCatalogStoreName)->getItemForUUID(path);
    return entry && !entry->empty();
}

// The image developed with its settings, fitted into size × size; null
// when it cannot be.
QImage developedThumbnail(const std::string &path, int size) {
    auto doc = PhotoDocument::create();
    doc->setExportOnly(true);
    Error error;
    std::optional<PhotoDocument::Preview> p;
    if (doc->open(path, &error)) p = doc->renderPreview(size, &error);
    doc->close();
    if (!p) return {};
    QImage image(p->width, p->height, QImage::Format_RGBA8888);
    for (int y = 0; y < p->height; ++y)
        std::memcpy(image.scanLine(y), p->rgba.data() + std::size_t(y) * p->width * 4,
                    std::size_t(p->width) * 4);
    return image;
}

// Whether the folder holds at most limit entries: the names alone, read
// without looking at any file.
bool holdsAtMost(const std::string &folder, std::size_t limit) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (++n > limit) return false;
    return true;
}

} // namespace

void BrowserDataSource::setPath(const std::string &folder, std::vector<std::string> noRecurse) {
    list(std::make_shared<FileEntry>(folder, std::move(noRecurse)));
}

void BrowserDataSource::invalidateFolder() {
    if (!root_) return;
    // A new node: one still being listed on the pool is left to it.
    list(std::make_shared<FileEntry>(root_->absolutePath(), root_->noRecurse()));
}

void BrowserDataSource::list(std::shared_ptr<FileEntry> root) {
    const int generation = ++generation_;
    beginResetModel();
    root_ = std::move(root);
    rows_.clear();
    pending_.clear();
    if (holdsAtMost(root_->absolutePath(), kListedAtOnce)) {
        rows_ = root_->subNodes(rules_);
        listing_ = false;
        endResetModel();
        return;
    }
    // Reading every entry of a large folder would hold the window: the
    // pool reads them, and they appear together.
    listing_ = true;
    endResetModel();
    auto *self = this;
    std::weak_ptr<int> alive = alive_;
    dispatch::globalQueue()->async(tasks_, [self, alive, root = root_, rules = rules_, generation] {
        if (alive.expired()) return;
        auto rows = root->subNodes(rules);
        dispatch::mainQueue()->async([self, alive, generation, rows = std::move(rows)] {
            if (alive.expired() || self->generation_ != generation) return;
            self->beginResetModel();
            self->rows_ = rows;
            self->listing_ = false;
            self->endResetModel();
        });
    });
}

void BrowserDataSource::setRules(const ListingRules &rules) {
    rules_ = rules;
    invalidateFolder();
}

std::shared_ptr<FileEntry> BrowserDataSource::node(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
}

int BrowserDataSource::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant BrowserDataSource::data(const QModelIndex &index, int role) const {
    const auto n = node(index.row());
    if (!n) return {};
    const QString path = QString::fromStdString(n->absolutePath());
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(n->lastPathComponent());
    case Qt::ToolTipRole: {
        if (n->isDirectory()) return path;
        QString tip = QString("%1\n%2\n%3")
                          .arg(path, QString::fromStdString(sizeText(static_cast<double>(n->returnSize()))),
                               QLocale().toString(QDateTime::fromSecsSinceEpoch(n->returnDate()),
                                                  QLocale::ShortFormat));
        if (auto it = cannotDevelop_.find(n->absolutePath()); it != cannotDevelop_.end())
            tip += "\n" + it->second;
        return tip;
    }
    case Qt::DecorationRole: {
        if (!n->isDirectory()) {
            if (auto t = masterCache->get(n->absolutePath(), n->modificationStamp())) return *t;
            requestThumbnail(*n);
        }
        // The placeholder: the theme's icon for the kind of file, looked up
        // once per kind rather than at every repaint.
        const QFileInfo info(path);
        const QString kind = n->isDirectory() ? QStringLiteral("/") : info.suffix().toLower();
        auto it = iconBySuffix_.find(kind);
        if (it == iconBySuffix_.end()) it = iconBySuffix_.emplace(kind, icons_.icon(info)).first;
        return it->second;
    }
    case PathRole:
        return path;
    case IsDirectoryRole:
        return n->isDirectory();
    case SizeTextRole:
        return QString::fromStdString(sizeText(static_cast<double>(n->returnSize())));
    default:
        return {};
    }
}

void BrowserDataSource::requestThumbnail(const FileEntry &n) const {
    const std::string path = n.absolutePath();
    if (!pending_.insert(path).second) return;
    auto *self = const_cast<BrowserDataSource *>(this);
    if (!sQueue_) self->sQueue_ = dispatch::createSerialQueue("org.orvanta.browser.thumbnails");
    if (!editedQueue_) self->editedQueue_ = dispatch::createSerialQueue("org.orvanta.browser.edited");
    const std::int64_t stamp = n.modificationStamp();
    std::weak_ptr<int> alive = alive_;
    auto cache = masterCache;
    auto edited = editedQueue_;
    sQueue_->async(self->tasks_, [self, alive, cache, edited, path, stamp] {
        if (alive.expired()) return;
        QImage image;
        QString cannotDevelop;
        Error error;
        if (auto t = makeThumbnail(path, kThumbnailSize, &error)) {
            image = QImage(t->width, t->height, QImage::Format_RGBA8888);
            for (int y = 0; y < t->height; ++y)
                std::memcpy(image.scanLine(y), t->rgba.data() + std::size_t(y) * t->width * 4,
                            std::size_t(t->width) * 4);
            if (!t->cannotDevelop.empty()) {
                cannotDevelop = QString::fromStdString(t->cannotDevelop);
                paintCannotDevelopBadge(image);
            }
            cache->put(path, stamp, image);
        } else {
            // A listed picture file that gives no picture: said so on the cell,
            // the reason in its tool tip (not the file type's icon, which
            // looks like a file still loading).
            image = cannotBeReadPicture(kThumbnailSize);
            cannotDevelop = "Cannot be read: " + QString::fromStdString(error.reason);
            cache->put(path, stamp, image);
        }
        dispatch::mainQueue()->async([self, alive, path, stamp, image, cannotDevelop] {
            if (!alive.expired()) self->thumbnailArrived(path, stamp, image, cannotDevelop);
        });
        // An image with settings of its own is shown as edited: developed
        // small on a queue of its own, after the previews (seconds each),
        // replacing its preview when done.
        if (!cannotDevelop.isEmpty() || !hasSettingsOfItsOwn(path)) return;
        edited->async(self->tasks_, [self, alive, cache, path, stamp] {
            if (alive.expired()) return;
            QImage developed = developedThumbnail(path, kThumbnailSize);
            // The preview stays; and a model stopped meanwhile (the process
            // may be ending) is told nothing.
            if (developed.isNull() || alive.expired()) return;
            cache->put(path, stamp, developed);
            dispatch::mainQueue()->async([self, alive, path] {
                if (!alive.expired()) self->developedArrived(path);
            });
        });
    });
}

void BrowserDataSource::developedArrived(const std::string &path) {
    ++developed_;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->absolutePath() == path) {
            const QModelIndex at = index(static_cast<int>(i));
            emit dataChanged(at, at, {Qt::DecorationRole});
        }
    emit thumbnailReady(QString::fromStdString(path));
}

void BrowserDataSource::settingsChanged(const std::string &path) {
    masterCache->remove(path);
    pending_.erase(path);
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->absolutePath() == path) {
            const QModelIndex at = index(static_cast<int>(i));
            emit dataChanged(at, at, {Qt::DecorationRole}); // asks for it again
        }
}

void BrowserDataSource::thumbnailArrived(const std::string &path, std::int64_t, QImage image,
                                         QString cannotDevelop) {
    // A file without a thumbnail keeps its icon; it is not asked for again
    // until the folder is listed anew.
    ++made_;
    if (image.isNull()) return;
    if (cannotDevelop.isEmpty())
        cannotDevelop_.erase(path);
    else
        cannotDevelop_[path] = cannotDevelop;
    pending_.erase(path);
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i]->absolutePath() == path) {
            const QModelIndex at = index(static_cast<int>(i));
            emit dataChanged(at, at, {Qt::DecorationRole});
        }
    emit thumbnailReady(QString::fromStdString(path));
}

} // namespace orvanta
