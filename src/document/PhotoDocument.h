#pragma once
// The image document: the image's settings (and the values a reset to
// default restores), its render pipeline over the image source, the white-
// balance, crop and orientation operations, the pixel read-out, and opening
// a file (including the search for the raw file behind a JPEG or TIFF that
// an external editor hands back). Every other part reads and writes
// settings through it; it decides how the pipeline hears of each change.
//
// Settings are read and written on the main thread. Pipeline callbacks
// arrive on the render thread; the start and finish ones are relayed to the
// main queue.

#include "OrvantaError.h"
#include "color/ColorHelper.h"
#include "engine/ThreadedImageEngine.h"
#include "platform/Error.h"
#include "platform/Event.h"
#include "platform/Geometry.h"
#include "platform/Value.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

// What a document announces to its windows, always on the main thread.
struct DocumentEvents {
    Event<> renderStarted;   // a render cycle began
    Event<> imageProcessed;  // a new rendering is ready
    Event<> metadataArrived; // the image's metadata was read (or read anew)
};

// What the document needs of a window controller of its own; the display
// implements it.
class DocumentWindowController {
public:
    virtual ~DocumentWindowController() = default;
    // The part of the image the view shows, in image pixels.
    virtual Rect activeTiledRect() = 0;
    virtual void setTempAndTint(float temperature, float tint) = 0;
    virtual void setSceneReferred(bool sceneReferred) = 0;
    // The document's image failed: the window goes.
    virtual void performClose() = 0;
};

class PhotoDocument : public ThreadedImageEngineDelegate, public std::enable_shared_from_this<PhotoDocument> {
public:
    using Observer = std::function<void(const std::string &key)>;
    using Token = std::uint64_t;

    static std::shared_ptr<PhotoDocument> create();
    // Before reading: a document that is only exported, never shown (a
    // batch). Its pipeline lets each intermediate image go once the next
    // step has read it, so an export holds far less memory at once.
    void setExportOnly(bool exportOnly) { exportOnly_ = exportOnly; }
    ~PhotoDocument() override;

    // Key-value access. A key beginning with "Orvanta_metaData" reads the
    // source's metadata; keys with the prefixes "Orvanta_" and "Quenfold_"
    // are settings (a stored null marker reads as absent).
    std::optional<Value> valueForKey(const std::string &key);
    void setValue(const std::optional<Value> &value, const std::string &key);
    // Observers of one settings key, told after every change of it.
    Token addObserver(const std::string &keyPath, Observer observer);
    void removeObserver(Token token);
    DocumentEvents &events() { return events_; }

    // A path or a file:// URL.
    bool open(const std::string &url, Error *error);
    static std::optional<std::string> parseToBaseName(const std::string &name);
    static std::optional<std::string> searchDirectory(const std::string &folder, const std::string &name,
                                                      const std::map<std::string, int> &extensionsPriority);
    static std::map<std::string, int> extensionPriorityTable();
    // The settings a document of path opens with: its catalog entry, else
    // the "Default" preset (none when neither is there).
    static std::optional<Dictionary> storedSettings(const std::string &path);

    void addWindowController(std::shared_ptr<DocumentWindowController> controller);
    void removeWindowController(const std::shared_ptr<DocumentWindowController> &controller);
    void documentIsForDisplay(bool display);

    const Dictionary &getSettingsDictionary() const { return imageParameters; }
    Dictionary imageDefaultsCopy();
    std::optional<Dictionary> getCameraParameters();
    std::shared_ptr<RawCombineTiledEngine> originalImage();
    std::shared_ptr<TiledEngine> adjustedImage();
    std::shared_ptr<TiledEngine> outputImage() { return adjustedImage(); }
    std::shared_ptr<ThreadedImageEngine> displayEngine() const { return displayEngine_; }
    const std::optional<std::string> &extEditorURL() const { return extEditorURL_; }
    bool openedFromExternal() const { return extEditorURL_.has_value(); }
    const std::string &displayName() const { return displayName_; }
    // The file the document was opened from (the raw file a handed-over
    // JPEG or TIFF led to).
    const std::string &filePath() const { return filePath_; }

    void markAdjustedImageDirty(const std::vector<std::string> &keys);
    // Stores the settings and re-renders what they change. Without render,
    // only stores them: for a document nothing shows, whose next export
    // builds the pipeline with every setting anyway.
    void addSettingValues(const Dictionary *settings, bool render = true);
    void setToDefault(const std::string &key);

    void setWBFromColor(ColorHelper &color);
    void setWBFromPoint(double x, double y);
    void setWBAsShot();
    void setWBToAsShotFromImageParameters();
    std::optional<ColorHelper> wbFromMetaData();
    static std::optional<ColorHelper> whiteBalanceOf(const std::shared_ptr<ImageSource> &sourceImage);
    static std::optional<ColorHelper> wbFromParameters(const Dictionary &cameraParameters);
    void setSceneReferred(bool sceneReferred);

    void cropRectChanged(const Rect &rect);
    Rect getCropRect() const;
    void orientationChanged(int orientation);
    int getOrientation() const;

    std::string pixelValueString(double x, double y);
    // The same without waiting: none while an export holds the document's
    // monitor (a window's read-out timer must not stall for a whole export).
    std::optional<std::string> tryPixelValueString(double x, double y);
    // Three linear values as sRGB-encoded percentages, "R:%5.1f, G:%5.1f, B:%5.1f".
    static std::string formatPixelValues(const double values[3]);

    void engineDidStart(ThreadedImageEngine *engine) override;
    void engineHasNewMetadata(ThreadedImageEngine *engine) override;
    void engineDidFinish(ThreadedImageEngine *engine) override;

    // What an export reads of the document. Taken on the thread that owns
    // the settings (the main thread of a displayed document), so that the
    // export itself can run on another while the user goes on editing.
    struct ExportSnapshot {
        std::string path;
        ExportType type = ExportType::jpeg;
        Rect crop; // image pixels, top-left origin; below 1 wide or high: the whole image
        Dictionary settings;
        int orientation = 1;
        float quality = 1; // JPEG, 0…1
        int exrCode = 0;
    };
    ExportSnapshot exportSnapshot(const std::string &path, ExportType type, const Rect &crop) const;

    // The picture as it would be exported (its settings, turn and crop) in
    // sRGB, fitted into maxSize × maxSize: what the browser shows of an
    // edited image. Renders the whole image once; any thread, as exports.
    struct Preview {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgba; // 8-bit sRGB, opaque
    };
    std::optional<Preview> renderPreview(int maxSize, Error *error);
    // Renders the snapshot's image at full size through the pipeline and
    // writes it. Any thread; blocks for the whole render (behind a display
    // render that is running), so never on the main thread of a displayed
    // document. Holds the document's monitor meanwhile.
    bool runExport(const ExportSnapshot &snapshot, Error *error);
    // Both steps on the calling thread. canReleaseImages: the caller closes
    // the document right after (batch export).
    bool exportToURL(const std::string &path, ExportType type, const Rect &crop, bool canReleaseImages,
                     Error *error);
    // Writes the developed image back into the file an external editor
    // handed over: JPEG for "jpg"/"jpeg" in any case, else TIFF; the whole
    // image, the crop not applied.
    bool extEditorUpdate(Error *error);
    // The export type of an "Orvanta_ExportFileType" index, and its OpenEXR
    // output format.
    static ExportType exportTypeForIndex(std::int64_t index);
    static int exrCodeForIndex(std::int64_t index);
    static const std::vector<std::string> &exportTypeTitles();

    // Stores the settings of a displayed document in the catalog and lets
    // the pipeline go; false (with the reason) when they could not be
    // stored. What the catalog held before stays as it was.
    bool close(Error *error = nullptr);
    // The same, with the catalog written on the catalog's own thread (a
    // window's close must not wait for a large catalog); stored runs there
    // with the failure, if any.
    void closeStoringInBackground(std::function<void(const std::optional<Error> &)> stored);
    // Closes without storing anything: a second rendering of an open image
    // (a snapshot shown for comparison) is not the image's settings.
    void discard() { releasePipeline(); }

    // Shown to the user when a render ends with a decoding error (the
    // display sets it; by default the error is only logged).
    std::function<void(const Error &)> presentError;

    static const std::vector<std::string> &observedKeys();

    PhotoDocument(const PhotoDocument &) = delete;
    PhotoDocument &operator=(const PhotoDocument &) = delete;

private:
    PhotoDocument();
    bool rawSearch(std::string &path, Error *error);
    // Stores a settings value (none stores the null marker) and tells the
    // key's observers; an observed key is passed on to the pipeline.
    void storeSetting(const std::string &key, const std::optional<Value> &value);
    void removeSetting(const std::string &key);
    void settingChanged(const std::string &key);
    void fail(Error *error, int code, const std::string &reason);
    // What a close does after the settings went to the catalog.
    void releasePipeline();
    std::string pixelValueStringLocked(double x, double y);

    std::shared_ptr<ThreadedImageEngine> displayEngine_;
    bool exportOnly_ = false;
    Dictionary imageParameters;
    Dictionary imageDefaults;
    std::mutex defaultsLock_; // the render thread writes the as-shot white into the defaults
    std::optional<std::string> searchFolder;
    std::optional<std::map<std::string, int>> extArray;
    std::optional<std::string> extEditorURL_;
    std::string displayName_;
    std::string filePath_;

    std::vector<std::shared_ptr<DocumentWindowController>> windowControllers_;
    bool observingSettings_ = false;
    std::map<Token, std::pair<std::string, Observer>> observers_;
    DocumentEvents events_;
    Token nextToken_ = 1;
    std::mutex monitor_; // the read-out and the export render hold it
};

} // namespace orvanta
