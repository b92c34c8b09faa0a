#pragma once
// BrowserDataSource: the grid's model over one folder's listed entries.
// Thumbnails are made one at a time on a serial queue (the Qt-free
// thumbnail source: a raw's embedded preview, the image readers, the Photo
// CD source); meanwhile the theme's file icon stands in. A finished
// thumbnail reaches the model through the main queue and redraws its cell.
// An image with settings in the catalog is then developed small with them on
// a second serial queue, and that picture replaces its preview.
// The cache keeps at most 1000 thumbnails, keyed by path and modification
// time.
//
// Threads: the model lives on the GUI thread; the serial queue touches only
// the cache (it has its own lock) and the file. A large folder is read on
// the pool into a node of its own, which nothing else touches meanwhile;
// its rows reach the model through the main queue, unless a newer listing
// has begun since.

#include "browser/FileEntry.h"
#include "platform/Dispatch.h"

#include <QAbstractListModel>
#include <QFileIconProvider>
#include <QIcon>
#include <QImage>
#include <map>
#include <memory>
#include <set>

namespace orvanta {

class BrowserDataSource : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { PathRole = Qt::UserRole + 1, IsDirectoryRole, SizeTextRole };
    static constexpr int kThumbnailSize = 160;

    explicit BrowserDataSource(QObject *parent = nullptr);
    ~BrowserDataSource() override;

    void setPath(const std::string &folder, std::vector<std::string> noRecurse);
    const std::shared_ptr<FileEntry> &getRoot() const { return root_; }
    // Lists the folder again (changes on disk, a changed listing default).
    void invalidateFolder();
    // A folder of more entries than this is read on the pool; until it has
    // been, the grid is empty and listing() is true.
    static constexpr std::size_t kListedAtOnce = 2000;
    bool listing() const { return listing_; }
    void setRules(const ListingRules &rules);
    const ListingRules &rules() const { return rules_; }

    std::shared_ptr<FileEntry> node(int row) const;
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // Thumbnails finished so far, made or failed (for tests and benchmarks).
    std::size_t thumbnailsMade() const { return made_; }
    std::size_t thumbnailsPending() const { return pending_.size(); }
    // Thumbnails of edited images developed with their settings so far.
    std::size_t thumbnailsDeveloped() const { return developed_; }

    // Ends the thumbnail work: nothing new starts, the one being made is
    // waited for. At quit, at the end of the process and when the model goes.
    void stopWork();

    // The image's settings were stored: its thumbnail is made again.
    void settingsChanged(const std::string &path);

signals:
    void thumbnailReady(const QString &path);

private:
    void list(std::shared_ptr<FileEntry> root);
    void requestThumbnail(const FileEntry &node) const;
    void thumbnailArrived(const std::string &path, std::int64_t stamp, QImage image, QString cannotDevelop);
    void developedArrived(const std::string &path);

    std::shared_ptr<FileEntry> root_;
    ListingRules rules_;
    std::vector<std::shared_ptr<FileEntry>> rows_;
    std::shared_ptr<dispatch::Queue> sQueue_;
    std::shared_ptr<dispatch::Queue> editedQueue_; // developed thumbnails of edited images
    std::shared_ptr<ThumbnailCache<QImage>> masterCache;
    std::shared_ptr<int> alive_; // the queue's tasks check it
    dispatch::Group tasks_;      // waited for when the model goes
    mutable std::set<std::string> pending_;
    // Files whose thumbnail is an embedded preview of a raw that cannot be
    // developed, and why (the cell's badge says it, the tool tip words it).
    std::map<std::string, QString> cannotDevelop_;
    QFileIconProvider icons_;
    mutable std::map<QString, QIcon> iconBySuffix_; // the provider looks each one up in the theme
    std::size_t made_ = 0, developed_ = 0;
    int generation_ = 0; // of the listing shown or under way
    bool listing_ = false;
};

} // namespace orvanta
