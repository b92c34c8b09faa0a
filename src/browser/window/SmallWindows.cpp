/*
 * Provides three tool windows, each a top-level widget closed by Ctrl+W: a metadata inspector
 * tree, a preset table with deletion, and a camera-profile table with import and deletion. The
 * preset window reloads whenever the preset manager reports a change, while the profile window
 * reloads after its own imports and deletions. Both tables map selected rows back to manager
 * entries by a stored key, the preset identity or the profile file path, and send failures to an
 * optional presentError callback.
 */
#include "SmallWindows.h"

#include "browser/InspectorModel.h"
#include "color/DngCameraProfile.h"
#include "document/PresetManager.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

namespace orvanta {

void closesOnCtrlW(QWidget *window) {
    // The shortcut is parented to the window, so it lives and dies with it; Qt maps CTRL to
    // Command on macOS.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), window);
    QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
}

namespace {

// Depth-first: each node's children are added under it before its next sibling. A null parent
// means a top-level item.
void addNodes(QTreeWidgetItem *parent, QTreeWidget *tree, const std::vector<InspectorNode> &nodes) {
    for (const auto &n : nodes) {
        auto *item = new QTreeWidgetItem({QString::fromStdString(n.key), QString::fromStdString(n.val)});
        if (parent)
            parent->addChild(item);
        else
            tree->addTopLevelItem(item);
        addNodes(item, tree, n.children);
    }
}

std::set<int> selectedRows(QTableWidget *table) {
    std::set<int> rows;
    // A set gives one entry per selected row, in ascending order.
    for (const auto &r : table->selectionModel()->selectedRows())
        rows.insert(r.row());
    return rows;
}

QTableWidget *makeTable(QWidget *parent, const QStringList &headers) {
    auto *t = new QTableWidget(parent);
    t->setColumnCount(static_cast<int>(headers.size()));
    t->setHorizontalHeaderLabels(headers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Read-only cells with whole-row selection, so selectedRows sees every selected row.
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->hide();
    t->horizontalHeader()->setStretchLastSection(true);
    return t;
}

} // namespace

InspectorWindow::InspectorWindow(QWidget *parent) : QWidget(parent, Qt::Window) {
    setObjectName("Inspector");
    setWindowTitle(tr("Inspector"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("inspectorTree");
    tree_->setAccessibleName(tr("Image information"));
    tree_->setHeaderLabels({"Name", "Value"});
    tree_->setColumnWidth(0, 200);
    col->addWidget(tree_);
    resize(420, 560);
    closesOnCtrlW(this);
}

void InspectorWindow::setData(const Dictionary &metaData) {
    // The first call always builds the tree; later calls with equal data return early and leave
    // rebuilds_ unchanged.
    if (hasData_ && metaData == theData) return;
    theData = metaData;
    hasData_ = true;
    ++rebuilds_;
    tree_->clear();
    addNodes(nullptr, tree_, InspectorModel::propTree(metaData));
    tree_->expandAll();
}

PresetWindowController::PresetWindowController(QWidget *parent) : QWidget(parent, Qt::Window) {
    setObjectName("PresetWindow");
    setWindowTitle(tr("Presets"));
    auto *col = new QVBoxLayout(this);
    table_ = makeTable(this, {"Preset", "Settings"});
    table_->setObjectName("presetTable");
    table_->setAccessibleName(tr("Presets"));
    col->addWidget(table_);
    auto *row = new QHBoxLayout;
    auto *del = new QPushButton(tr("Delete"), this);
    del->setObjectName("deletePreset");
    connect(del, &QPushButton::clicked, this, [this] { deleteSelected(); });
    row->addStretch(1);
    row->addWidget(del);
    col->addLayout(row);
    // The subscription is kept in changed_, so every change in the preset manager refreshes the
    // table.
    changed_ = PresetManager::sharedPresetManager()->presetsChanged().subscribe([this] { reload(); });
    reload();
    resize(480, 360);
    closesOnCtrlW(this);
}

void PresetWindowController::reload() {
    const auto presets = PresetManager::sharedPresetManager()->presetList(false);
    table_->setRowCount(static_cast<int>(presets.size()));
    for (int i = 0; i < static_cast<int>(presets.size()); ++i) {
        const auto &p = presets[static_cast<std::size_t>(i)];
        table_->setItem(i, 0, new QTableWidgetItem(QString::fromStdString(p.stringFor(Key::displayName))));
        table_->setItem(i, 1,
                        new QTableWidgetItem(QString::number(p.size() - 2))); // without name and identity
        // The identity is stored on the name cell, so deleteSelected can find the preset even if
        // names repeat.
        table_->item(i, 0)->setData(Qt::UserRole, QString::fromStdString(PresetManager::profileUUID(p)));
    }
}

void PresetWindowController::deleteSelected() {
    const auto presets = PresetManager::sharedPresetManager()->presetList(false);
    // Each selected row's identity is matched against a fresh preset list. Every failed removal is
    // reported, one after another.
    for (int row : selectedRows(table_)) {
        const QString id = table_->item(row, 0)->data(Qt::UserRole).toString();
        for (const auto &p : presets)
            if (QString::fromStdString(PresetManager::profileUUID(p)) == id) {
                Error error;
                if (!PresetManager::sharedPresetManager()->removePreset(p, &error) && presentError)
                    presentError(error);
            }
    }
    reload();
}

ProfileController::ProfileController(QWidget *parent) : QWidget(parent, Qt::Window) {
    setObjectName("ProfileWindow");
    setWindowTitle(tr("Camera Profiles"));
    auto *col = new QVBoxLayout(this);
    table_ = makeTable(this, {"Curve", "Profile", "File"});
    table_->setObjectName("profileTable");
    table_->setAccessibleName(tr("Camera profiles"));
    table_->setIconSize(QSize(48, 48));
    table_->verticalHeader()->setDefaultSectionSize(52);
    col->addWidget(table_);
    auto *row = new QHBoxLayout;
    auto *import = new QPushButton(tr("Import…"), this);
    import->setObjectName("importProfiles");
    connect(import, &QPushButton::clicked, this, [this] { showImportDialog(); });
    auto *del = new QPushButton(tr("Delete"), this);
    del->setObjectName("deleteProfile");
    connect(del, &QPushButton::clicked, this, [this] { deleteSelected(); });
    row->addStretch(1);
    row->addWidget(import);
    row->addWidget(del);
    col->addLayout(row);
    reload();
    resize(560, 400);
    closesOnCtrlW(this);
}

void ProfileController::reload() {
    auto &manager = CameraProfileManager::sharedCameraProfileManager();
    manager.iterateProfiles();
    const auto profiles = manager.profileList(false);
    table_->setRowCount(static_cast<int>(profiles.size()));
    for (int i = 0; i < static_cast<int>(profiles.size()); ++i) {
        const auto &p = profiles[static_cast<std::size_t>(i)];
        auto *curve = new QTableWidgetItem;
        // Pixels are RGBA with a stride of width × 4 bytes. The QImage only wraps icon's buffer,
        // so it is copied before icon goes out of scope.
        if (auto icon = DngCameraProfile::imageWithPreviewOfFileAtPath(p->profileURL, 48, 48, true)) {
            QImage img(icon->pixels.data(), icon->width, icon->height, icon->width * 4,
                       QImage::Format_RGBA8888);
            curve->setData(Qt::DecorationRole, img.copy());
        }
        table_->setItem(i, 0, curve);
        table_->setItem(i, 1, new QTableWidgetItem(QString::fromStdString(p->description())));
        table_->setItem(i, 2, new QTableWidgetItem(QString::fromStdString(p->profileURL)));
    }
}

void ProfileController::importProfiles(const QStringList &files) {
    bool shown = false;
    // Every file is attempted, but only the first failure is shown; later ones pass silently.
    for (const auto &f : files) {
        Error error;
        if (!CameraProfileManager::sharedCameraProfileManager().addProfile(f.toStdString(), &error) &&
            !shown && presentError) {
            presentError(error);
            shown = true;
        }
    }
    reload();
}

void ProfileController::showImportDialog() {
    const QStringList files = QFileDialog::getOpenFileNames(this, "Import camera profiles", QString(),
                                                            "DNG camera profiles (*.dcp *.DCP)", nullptr,
                                                            QFileDialog::DontUseNativeDialog);
    if (!files.isEmpty()) importProfiles(files);
}

void ProfileController::deleteSelected() {
    auto &manager = CameraProfileManager::sharedCameraProfileManager();
    const auto profiles = manager.profileList(false);
    for (int row : selectedRows(table_)) {
        // Rows are matched to profiles by the file path in column 2, against a list fetched before
        // any removal.
        const QString file = table_->item(row, 2)->text();
        for (const auto &p : profiles)
            if (QString::fromStdString(p->profileURL) == file) {
                Error error;
                if (!manager.removeProfile(*p, &error) && presentError) presentError(error);
            }
    }
    reload();
}

} // namespace orvanta
