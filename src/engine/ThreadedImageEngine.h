#pragma once
// The render pipeline of one document: owns the image source, decodes it
// (stage 0) and builds over it the engine chain of ProcessingChain.h (raw
// combine → median (red) → median (blue) → mean → sharpening → core colour,
// stages 1–4). A settings change is mapped to the earliest stage it affects; renders run one at a time on the
// pipeline's serial queue, and changes that arrive during a render are folded into one further cycle. Without
// a delegate a change renders synchronously on the caller (export).
//
// Locks: syncLock_ is taken briefly around the flags, isRunning, the queue
// creation, the output swap and pixel read-outs, and never while the chain
// runs.

#include "ProcessingChain.h"
#include "SettingsKeys.h"
#include "TiledEngine.h"
#include "platform/Dispatch.h"
#include "platform/ExportType.h"
#include "platform/Geometry.h"
#include "platform/Value.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta {

class ImageSource;
class IccProfile;
class RawCombineTiledEngine;
class LensTiledEngine;
class MedianTiledEngine;
class MeanTiledEngine;
class SharpeningTiledEngine;
class CoreTiledEngine;
class ThreadedImageEngine;

inline constexpr const char *kActiveRectDirtyKey = Key::ActiveRectDirty;
// The area of a render that covers the whole image.
inline constexpr std::optional<Rect> kWholeImage = std::nullopt;

// Called on the pipeline's render thread (or the caller's, synchronously).
class ThreadedImageEngineDelegate {
public:
    virtual ~ThreadedImageEngineDelegate() = default;
    virtual void engineDidStart(ThreadedImageEngine *engine) = 0;
    virtual void engineHasNewMetadata(ThreadedImageEngine *engine) = 0;
    virtual void engineDidFinish(ThreadedImageEngine *engine) = 0;
};

class ThreadedImageEngine : public TiledEngineDelegate,
                            public std::enable_shared_from_this<ThreadedImageEngine> {
public:
    // Empties the shared product cache
    // (every document's) and starts with the decode pending. With
    // renderForExport the pipeline only exports, and keeps nothing between
    // exports (docs/engine.md, Export).
    static std::shared_ptr<ThreadedImageEngine> create(std::shared_ptr<ImageSource> sourceImage,
                                                       bool renderForExport);
    ~ThreadedImageEngine() override;

    // keys: the changed settings keys, or none (counts as one missing key);
    // parameters: the whole settings, or none; area: the visible rectangle in
    // image pixels, or kWholeImage.
    void invalidateImageStage(const std::optional<std::vector<std::string>> &keys,
                              const std::optional<Dictionary> &parameters, const std::optional<Rect> &area);
    void engineActiveRectDirty(TiledEngine *sender) override;

    // The export's render: the whole image with settings (the snapshot the
    // export took on the main thread) through the display's chain, on the
    // render queue behind any running loop, and the piece the request asks
    // for (purpose export) from a core engine of its own, so that changes
    // the user makes meanwhile neither reach the export nor are lost: the
    // display renders them afterwards. Blocks: never on the main thread of
    // a displayed document.
    TileResult renderForExport(const Dictionary &settings, const TileRequest &request);
    // The rendering space of an output type (none: the display's).
    static std::shared_ptr<IccProfile> renderingSpaceForType(std::optional<ExportType> type,
                                                             bool useWideGamutExports);

    // The earliest stage a key affects; −1 for none, 0 for a key not listed.
    int invalidatedStageForKey(const std::string *key);
    void configureRenderingSpaceForType(std::optional<ExportType> type, bool useWideGamutExports);

    std::shared_ptr<TiledEngine> outputImage();
    std::shared_ptr<RawCombineTiledEngine> demosaicedImage();
    std::shared_ptr<LensTiledEngine> lensStep();
    // Where a point of the rendered picture lies in the decoded one (the
    // lens step moves pixels; the steps before it read as shot).
    Point shotPoint(Point rendered);
    // The output engine's read-out at one pixel (patch size 1).
    bool getPixelValues(int col, int row, double values[4]);

    std::string cacheEngine() const;
    Dictionary cameraParameters();
    bool highRes() const { return highRes_; }
    std::shared_ptr<const Dictionary> imageParameters() const;
    void setImageParameters(const Dictionary &parameters);
    std::shared_ptr<ThreadedImageEngineDelegate> delegate();
    // Held weakly: the document owns its pipeline, and a callback to a
    // delegate that is going away is skipped instead of reaching it.
    void setDelegate(const std::shared_ptr<ThreadedImageEngineDelegate> &d);
    std::shared_ptr<ImageSource> imageSource() const { return source_; }
    std::shared_ptr<IccProfile> renderingSpace();
    void setRenderingSpace(std::shared_ptr<IccProfile> profile);

    // The chain's engine of a step (ProcessingChain.h), or none before the
    // chain is built or after an export-only pipeline let it go.
    std::shared_ptr<TiledEngine> chainStep(std::size_t index);
    std::shared_ptr<MedianTiledEngine> medianEngine0();
    std::shared_ptr<MedianTiledEngine> medianEngine2();
    std::shared_ptr<MeanTiledEngine> meanEngine();
    std::shared_ptr<SharpeningTiledEngine> sharpEngine();
    std::shared_ptr<CoreTiledEngine> coreEngine();

    // How often stage 0 ran and how many chain runs there were (tests,
    // benchmarks, diagnostics).
    int decodeCount() const { return decodes_.load(); }
    int chainRunCount() const { return chainRuns_.load(); }
    bool isRunning();

    // For the end of the process: every pipeline's display rendering ends
    // after the cycle it runs, none starts again, and this returns once none
    // runs, so that no cycle is left using what the exit handlers take down.
    // Any thread but a render thread.
    static void stopRenderingBeforeExit();

    // Consecutive decodes without a master image (and without an error)
    // after which the loop stops instead of decoding forever.
    static constexpr int kMaxDecodesWithoutImage = 3;

    ThreadedImageEngine(const ThreadedImageEngine &) = delete;
    ThreadedImageEngine &operator=(const ThreadedImageEngine &) = delete;

private:
    ThreadedImageEngine(std::shared_ptr<ImageSource> sourceImage, bool renderForExport);

    void renderLoop(const std::optional<Rect> &area);
    TileResult exportCycle(const Dictionary &settings, const TileRequest &request);
    // The stage of a key of the table, or none for a key not listed.
    std::optional<int> listedStage(const std::string &key);
    // The listed keys of stages up to maxStage whose values differ.
    std::vector<std::string> differingKeys(const Dictionary &a, const Dictionary &b, int maxStage);
    void stage0(const Dictionary &parameters);
    // Brings the chain up to date with the table and the decoded image, and
    // hands the core engine the settings; none while there is no image.
    std::shared_ptr<CoreTiledEngine> buildChain(const Dictionary &parameters);
    void applyDeferredParameters();
    void didFinish(const std::shared_ptr<ThreadedImageEngineDelegate> &d);
    bool sourceHasError() const;

    std::shared_ptr<ImageSource> source_;
    Dictionary cameraParameters_;
    bool highRes_ = false;
    mutable std::mutex parametersLock_; // makes imageParameters atomic
    std::shared_ptr<const Dictionary> imageParameters_;
    std::weak_ptr<ThreadedImageEngineDelegate> delegate_;
    std::shared_ptr<IccProfile> renderingSpace_;

    // Guarded by syncLock_.
    bool isRunning_ = false, stage0IsDirty = true, stagenIsDirty = false, activeAreaIsDirty = false;
    bool finishPending_ = false; // a stage-4 change reached a loop past its last DidFinish
    // Stage 1–3 keys that arrived while the chain was running: handed to the
    // engines at the start of the next cycle, never under a running pass.
    std::vector<std::string> deferredKeys_;
    std::atomic<int> exportsWaiting_{0};   // exports queued behind a render loop
    std::map<std::string, int> stageToKey; // made once, read-only after
    std::once_flag stageToKeyOnce_;
    std::shared_ptr<CoreTiledEngine> outputImage_;
    std::shared_ptr<dispatch::Queue> serialQueue;
    std::mutex syncLock_;

    // One engine per row of processingChain(); written by the render loop
    // under syncLock_ (loops never overlap).
    std::vector<std::shared_ptr<TiledEngine>> chain_;
    int decodesWithoutImage_ = 0;

    std::atomic<int> decodes_{0}, chainRuns_{0};
};

} // namespace orvanta
