#pragma once
// The application's small shared windows: the inspector (the front
// document's metadata as name/value rows), the preset browser (the presets,
// with delete) and the camera-profile browser (the installed DCP profiles
// with their tone-curve previews; import several at once, delete).
//
// GUI thread only; the preset manager's presetsChanged arrives there.

#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/Value.h"

#include <QWidget>
#include <functional>

class QTableWidget;
class QTreeWidget;

namespace orvanta {

// Ctrl+W closes the window, as it closes every window of Orvanta.
void closesOnCtrlW(QWidget *window);

class InspectorWindow : public QWidget {
    Q_OBJECT
public:
    explicit InspectorWindow(QWidget *parent = nullptr);
    // The same dictionary again leaves the rows as they are.
    void setData(const Dictionary &metaData);
    QTreeWidget *tree() const { return tree_; }
    int rebuilds() const { return rebuilds_; }

private:
    QTreeWidget *tree_;
    Dictionary theData;
    bool hasData_ = false;
    int rebuilds_ = 0;
};

class PresetWindowController : public QWidget {
    Q_OBJECT
public:
    explicit PresetWindowController(QWidget *parent = nullptr);
    void reload();
    // Deletes the selected presets; errors go to presentError.
    void deleteSelected();
    QTableWidget *table() const { return table_; }
    std::function<void(const Error &)> presentError;

private:
    QTableWidget *table_;
    Subscription changed_;
};

class ProfileController : public QWidget {
    Q_OBJECT
public:
    explicit ProfileController(QWidget *parent = nullptr);
    void reload();
    // Copies the files into the profile folder (the first failure is shown,
    // the others still tried), then lists again.
    void importProfiles(const QStringList &files);
    void showImportDialog();
    void deleteSelected();
    QTableWidget *table() const { return table_; }
    std::function<void(const Error &)> presentError;

private:
    QTableWidget *table_;
};

} // namespace orvanta
