#include "ThreadedImageEngine.h"

#include "CoreTiledEngine.h"
#include "FilterEngines.h"
#include "IntermediateProductCache.h"
#include "LensTiledEngine.h"
#include "RawCombineTiledEngine.h"
#include "SettingsKeys.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "input/ImageSource.h"
#include "platform/Log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace orvanta {

namespace {

template <class T> std::shared_ptr<T> objectFor(const Dictionary &d, const char *key) {
    const Value *v = d.get(key);
    return v ? v->objectAs<T>() : nullptr;
}

// The display render loops queued or running in the process. Never
// destroyed: a loop may still end while the exit handlers run.
struct RenderLoops {
    std::mutex lock;
    std::condition_variable idle;
    int pending = 0;
};
RenderLoops &renderLoops() {
    static auto *loops = new RenderLoops;
    return *loops;
}
std::atomic<bool> renderingStopped{false};

// The camera facts the core engine renders with, from the decode.
CoreTiledEngine::Camera cameraOf(const ImageSource *source, Dictionary parameters) {
    CoreTiledEngine::Camera camera{std::move(parameters)};
    if (source) {
        camera.baselineExposure = source->cameraBaselineExposure();
        camera.highlightExposureAdjust = source->highlightExposureAdjust();
    }
    return camera;
}

} // namespace

void ThreadedImageEngine::stopRenderingBeforeExit() {
    renderingStopped = true;
    auto &loops = renderLoops();
    std::unique_lock lock(loops.lock);
    loops.idle.wait(lock, [&] { return loops.pending == 0; });
}

std::shared_ptr<ThreadedImageEngine> ThreadedImageEngine::create(std::shared_ptr<ImageSource> sourceImage,
                                                                 bool renderForExport) {
    return std::shared_ptr<ThreadedImageEngine>(
        new ThreadedImageEngine(std::move(sourceImage), renderForExport));
}

ThreadedImageEngine::ThreadedImageEngine(std::shared_ptr<ImageSource> sourceImage, bool renderForExport)
    : source_(std::move(sourceImage)), highRes_(renderForExport),
      imageParameters_(std::make_shared<const Dictionary>()), chain_(processingChain().size()) {
    IntermediateProductCache::sharedIntermediateProductCache()->removeAllObjects();
}

ThreadedImageEngine::~ThreadedImageEngine() {
    // A recomputation queued on the core engine holds the engine, not us;
    // the cache entries of this pipeline's filters go with it.
    if (chain_.front()) chain_.front()->flushCache();
    if (auto out = outputImage_ ? outputImage_ : std::static_pointer_cast<CoreTiledEngine>(chain_.back())) {
        out->waitForSettings();
        out->flushCache();
    }
}

int ThreadedImageEngine::invalidatedStageForKey(const std::string *key) {
    std::call_once(stageToKeyOnce_, [this] {
        for (const auto &[key, stage] : stageTable())
            stageToKey.emplace(key, stage);
    });
    if (!key) return 0;
    auto it = stageToKey.find(*key);
    return it == stageToKey.end() ? 0 : it->second;
}

std::optional<int> ThreadedImageEngine::listedStage(const std::string &key) {
    invalidatedStageForKey(nullptr); // makes the table
    auto it = stageToKey.find(key);
    return it == stageToKey.end() ? std::nullopt : std::optional<int>(it->second);
}

std::vector<std::string> ThreadedImageEngine::differingKeys(const Dictionary &a, const Dictionary &b,
                                                            int maxStage) {
    std::vector<std::string> keys;
    auto consider = [&](const std::string &k) {
        const auto stage = listedStage(k);
        if (!stage || *stage > maxStage) return;
        const Value *x = a.get(k), *y = b.get(k);
        if ((x == nullptr) != (y == nullptr) || (x && *x != *y)) keys.push_back(k);
    };
    for (const auto &[k, v] : a)
        consider(k);
    for (const auto &[k, v] : b)
        if (!a.contains(k)) consider(k);
    return keys;
}

std::string ThreadedImageEngine::cacheEngine() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void *>(this));
    return buf;
}

std::shared_ptr<const Dictionary> ThreadedImageEngine::imageParameters() const {
    std::lock_guard lock(parametersLock_);
    return imageParameters_;
}

void ThreadedImageEngine::setImageParameters(const Dictionary &parameters) {
    auto copy = std::make_shared<const Dictionary>(parameters);
    std::lock_guard lock(parametersLock_);
    imageParameters_ = std::move(copy);
}

Dictionary ThreadedImageEngine::cameraParameters() {
    std::lock_guard lock(syncLock_);
    return cameraParameters_;
}

void ThreadedImageEngine::setDelegate(const std::shared_ptr<ThreadedImageEngineDelegate> &d) {
    std::lock_guard lock(syncLock_);
    delegate_ = d;
}

std::shared_ptr<ThreadedImageEngineDelegate> ThreadedImageEngine::delegate() {
    std::lock_guard lock(syncLock_);
    return delegate_.lock();
}

std::shared_ptr<IccProfile> ThreadedImageEngine::renderingSpace() {
    std::lock_guard lock(syncLock_);
    return renderingSpace_;
}

void ThreadedImageEngine::setRenderingSpace(std::shared_ptr<IccProfile> profile) {
    std::lock_guard lock(syncLock_);
    renderingSpace_ = std::move(profile);
}

std::shared_ptr<IccProfile> ThreadedImageEngine::renderingSpaceForType(std::optional<ExportType> type,
                                                                       bool useWideGamutExports) {
    auto &pm = ProfileManager::sharedManager();
    if (!type) return pm.getProPhotoGamma1_D65Profile();
    if (*type == ExportType::dng || *type == ExportType::tiff) return pm.getProPhotoGamma1Profile();
    if (*type == ExportType::exr)
        return useWideGamutExports ? pm.getProPhotoGamma1Profile() : pm.getRec709Gamma1Profile();
    return pm.getSRGBProfile();
}

void ThreadedImageEngine::configureRenderingSpaceForType(std::optional<ExportType> type,
                                                         bool useWideGamutExports) {
    setRenderingSpace(renderingSpaceForType(type, useWideGamutExports));
}

std::shared_ptr<TiledEngine> ThreadedImageEngine::outputImage() {
    std::lock_guard lock(syncLock_);
    return outputImage_;
}

std::shared_ptr<TiledEngine> ThreadedImageEngine::chainStep(std::size_t index) {
    std::lock_guard lock(syncLock_);
    return index < chain_.size() ? chain_[index] : nullptr;
}

namespace {
template <class Engine> std::shared_ptr<Engine> stepAs(ThreadedImageEngine &p, const char *name) {
    return std::static_pointer_cast<Engine>(p.chainStep(chainStepIndex(name)));
}
} // namespace

std::shared_ptr<RawCombineTiledEngine> ThreadedImageEngine::demosaicedImage() {
    return stepAs<RawCombineTiledEngine>(*this, "raw combine");
}

std::shared_ptr<LensTiledEngine> ThreadedImageEngine::lensStep() {
    return stepAs<LensTiledEngine>(*this, "lens");
}

Point ThreadedImageEngine::shotPoint(Point rendered) {
    const auto lens = lensStep();
    return lens ? lens->shotPoint(rendered) : rendered;
}
std::shared_ptr<MedianTiledEngine> ThreadedImageEngine::medianEngine0() {
    return stepAs<MedianTiledEngine>(*this, "median red");
}
std::shared_ptr<MedianTiledEngine> ThreadedImageEngine::medianEngine2() {
    return stepAs<MedianTiledEngine>(*this, "median blue");
}
std::shared_ptr<MeanTiledEngine> ThreadedImageEngine::meanEngine() {
    return stepAs<MeanTiledEngine>(*this, "mean");
}
std::shared_ptr<SharpeningTiledEngine> ThreadedImageEngine::sharpEngine() {
    return stepAs<SharpeningTiledEngine>(*this, "sharpening");
}
std::shared_ptr<CoreTiledEngine> ThreadedImageEngine::coreEngine() {
    return stepAs<CoreTiledEngine>(*this, "core");
}

bool ThreadedImageEngine::isRunning() {
    std::lock_guard lock(syncLock_);
    return isRunning_;
}

bool ThreadedImageEngine::getPixelValues(int col, int row, double values[4]) {
    std::lock_guard lock(syncLock_);
    if (!outputImage_) {
        values[0] = values[1] = values[2] = 0;
        values[3] = 1;
        return false;
    }
    return outputImage_->getPixelValues(col, row, 1, values);
}

void ThreadedImageEngine::engineActiveRectDirty(TiledEngine *) {
    invalidateImageStage(std::vector<std::string>{kActiveRectDirtyKey}, std::nullopt, kWholeImage);
}

void ThreadedImageEngine::invalidateImageStage(const std::optional<std::vector<std::string>> &keys,
                                               const std::optional<Dictionary> &parameters,
                                               const std::optional<Rect> &area) {
    bool start = false;
    std::shared_ptr<ThreadedImageEngineDelegate> d;
    // A listed key whose value changed since the last settings is passed on
    // even when the caller did not name it: a pipeline never keeps a product
    // made with a value it no longer has.
    std::optional<std::vector<std::string>> named = keys;
    if (named && parameters)
        if (const auto previous = imageParameters())
            for (auto &k : differingKeys(*previous, *parameters, 4))
                if (std::find(named->begin(), named->end(), k) == named->end())
                    named->push_back(std::move(k));
    {
        std::lock_guard lock(syncLock_);
        d = delegate_.lock();
        auto one = [&](const std::string *key) {
            if (!key || strcasecmp(key->c_str(), kActiveRectDirtyKey) == 0) {
                activeAreaIsDirty = true;
                start = !isRunning_;
            }
            if (!parameters) return;
            const int stage = invalidatedStageForKey(key);
            if (stage < 0) return;
            setImageParameters(*parameters);
            start = !isRunning_;
            if (stage == 0) {
                stage0IsDirty = true;
                return;
            }
            if (stage <= 3) stagenIsDirty = true;
            if (!outputImage_) return; // the first build reads every setting
            // A stage-4 change raises no flag: a loop that is finishing must
            // still report it, or readers would never re-render for it.
            if (stage == 4 && isRunning_) finishPending_ = true;
            if (stage <= 3 && isRunning_) {
                // The filter engines must not see new settings in the middle
                // of a pass: the next cycle hands them over.
                deferredKeys_.push_back(key ? *key : std::string());
                return;
            }
            outputImage_->setParameters(key, *parameters);
        };
        if (!named)
            one(nullptr);
        else
            for (const auto &k : *named)
                one(&k);
    }

    if (!d) {
        // The synchronous form (export). A loop started for the display may
        // still be running on the queue: this one waits behind it rather than
        // running the same engines at the same time.
        std::shared_ptr<dispatch::Queue> queue;
        {
            std::lock_guard lock(syncLock_);
            queue = serialQueue;
        }
        if (queue)
            queue->sync([this, area] { renderLoop(area); });
        else
            renderLoop(area);
        return;
    }
    if (!start) return; // the running loop sees the new flags
    std::unique_lock lock(syncLock_);
    if (!serialQueue) serialQueue = dispatch::createSerialQueue("org.orvanta.render." + cacheEngine());
    if (serialQueue) {
        auto &loops = renderLoops();
        {
            std::lock_guard counted(loops.lock);
            ++loops.pending;
        }
        serialQueue->async([self = shared_from_this(), area, &loops]() mutable {
            self->renderLoop(area);
            self.reset(); // the last holder tears the chain down before the count drops
            std::lock_guard counted(loops.lock);
            if (--loops.pending == 0) loops.idle.notify_all();
        });
        return;
    }
    logMessage("%s warning - no serial queue", "ThreadedImageEngine::invalidateImageStage");
    lock.unlock();
    renderLoop(area);
}

bool ThreadedImageEngine::sourceHasError() const {
    return source_ && source_->error().has_value();
}

void ThreadedImageEngine::didFinish(const std::shared_ptr<ThreadedImageEngineDelegate> &d) {
    // Readers re-render on this callback: the core engine's tables for the
    // last change must be in place by then, not still on their way.
    std::shared_ptr<CoreTiledEngine> core;
    {
        std::lock_guard lock(syncLock_);
        core = std::static_pointer_cast<CoreTiledEngine>(chain_.back());
    }
    if (core) core->waitForSettings();
    if (d) d->engineDidFinish(this);
}

void ThreadedImageEngine::applyDeferredParameters() {
    std::vector<std::string> keys;
    std::shared_ptr<TiledEngine> out;
    {
        std::lock_guard lock(syncLock_);
        keys.swap(deferredKeys_);
        out = outputImage_;
    }
    if (!out || keys.empty()) return;
    const auto parameters = imageParameters();
    for (const auto &k : keys)
        out->setParameters(k.empty() ? nullptr : &k, *parameters);
}

void ThreadedImageEngine::renderLoop(const std::optional<Rect> &area) {
    std::shared_ptr<ThreadedImageEngineDelegate> d;
    bool ranCycle = false, extraFinish = false;
    std::unique_lock lock(syncLock_);
    for (;;) {
        d = delegate_.lock();
        // An export waiting on the queue goes first: edits arriving faster
        // than cycles end would otherwise keep this loop, and the export
        // behind it, going for as long as the user edits. The export starts
        // the loop again for the flags left raised.
        if (!(stage0IsDirty || stagenIsDirty || activeAreaIsDirty) || sourceHasError() ||
            exportsWaiting_.load() > 0 || renderingStopped.load()) {
            // Stop and leave the running state in one step, so that a flag
            // raised during the last cycle is never left without a loop.
            isRunning_ = false;
            extraFinish = finishPending_;
            finishPending_ = false;
            break;
        }
        lock.unlock();
        ranCycle = true;
        if (d) d->engineDidStart(this);

        lock.lock();
        isRunning_ = true;
        finishPending_ = false; // this cycle's DidFinish reports it
        const bool decode = stage0IsDirty;
        stage0IsDirty = false;
        if (decode) deferredKeys_.clear(); // the rebuild hands every setting over
        lock.unlock();

        if (decode) {
            const auto parameters = imageParameters();
            stage0(*parameters);
            std::shared_ptr<CoreTiledEngine> out = buildChain(*parameters);
            lock.lock();
            if (out) {
                outputImage_ = out;
                decodesWithoutImage_ = 0;
                stagenIsDirty = true;
            } else if (!sourceHasError() && ++decodesWithoutImage_ >= kMaxDecodesWithoutImage) {
                logMessage("%s giving up: %d decodes gave no image", "ThreadedImageEngine::renderLoop",
                           decodesWithoutImage_);
                decodesWithoutImage_ = 0;
                stagenIsDirty = activeAreaIsDirty = false;
            } else {
                stage0IsDirty = stagenIsDirty = true;
            }
            lock.unlock();
        } else {
            applyDeferredParameters();
        }

        lock.lock();
        const std::shared_ptr<CoreTiledEngine> out = outputImage_;
        Rect whole;
        if (source_) whole = Rect(0, 0, source_->imageWidth(), source_->imageHeight());
        const Rect renderRect = area ? area->intersection(whole) : whole;
        if (activeAreaIsDirty && out && out->mainMap().isClean()) activeAreaIsDirty = false;
        const bool run = (stagenIsDirty || activeAreaIsDirty) && !stage0IsDirty;
        if (run) stagenIsDirty = activeAreaIsDirty = false;
        if (run && out && highRes_) chain_.front().reset(); // the chain frees it after use
        lock.unlock();

        if (run && out && !renderRect.isNull() && !renderRect.isEmpty()) {
            out->runProcessToCompletion(out->mainMap().regionForRect(renderRect, 0));
            chainRuns_.fetch_add(1);
        }
        didFinish(d);
        lock.lock();
    }
    lock.unlock();
    if (!ranCycle || extraFinish) didFinish(d);
}

TileResult ThreadedImageEngine::renderForExport(const Dictionary &settings, const TileRequest &request) {
    TileResult result;
    std::shared_ptr<dispatch::Queue> queue;
    {
        std::lock_guard lock(syncLock_);
        queue = serialQueue;
    }
    // On the render queue, so it never runs beside a display loop; a
    // pipeline that never rendered for the display has no queue yet, and its
    // running flag keeps invalidations from starting one meanwhile.
    exportsWaiting_.fetch_add(1);
    auto job = [&] {
        exportsWaiting_.fetch_sub(1);
        result = exportCycle(settings, request);
    };
    if (queue)
        queue->sync(job);
    else
        job();
    return result;
}

TileResult ThreadedImageEngine::exportCycle(const Dictionary &settings, const TileRequest &request) {
    auto differing = [this](const Dictionary &a, const Dictionary &b) { return differingKeys(a, b, 3); };
    auto hasStage0 = [this](const std::vector<std::string> &keys) {
        return std::any_of(keys.begin(), keys.end(),
                           [this](const std::string &k) { return listedStage(k) == 0; });
    };

    std::vector<std::string> keys, handed;
    bool decode;
    std::shared_ptr<CoreTiledEngine> displayCore;
    {
        std::lock_guard lock(syncLock_);
        isRunning_ = true; // invalidations meanwhile only raise flags
        keys = differing(settings, *imageParameters());
        handed.swap(deferredKeys_);
        decode = stage0IsDirty || !outputImage_ || hasStage0(keys);
    }
    handed.insert(handed.end(), keys.begin(), keys.end());
    if (decode) {
        stage0(settings);
        auto out = buildChain(settings);
        std::lock_guard lock(syncLock_);
        if (out) outputImage_ = out;
        // Rendering once, the earlier steps are held only by the chain's
        // links: each goes as soon as the step after it has read it.
        if (highRes_) {
            const auto &steps = processingChain();
            for (std::size_t i = 0; i < steps.size(); ++i)
                if (!steps[i].keptForExport) chain_[i].reset();
        }
    } else if (auto out = outputImage()) {
        for (const auto &k : handed)
            out->setParameters(k.empty() ? nullptr : &k, settings);
    }

    TileResult result;
    // What the core engine reads: the step before it.
    auto coreInput = chainStep(chain_.size() - 2);
    if (coreInput && !sourceHasError()) {
        // A core engine of the export's own: stage-4 changes the user makes
        // meanwhile go to the display's, not into the file.
        auto core = std::make_shared<CoreTiledEngine>(coreInput, std::nullopt, false);
        core->setCamera(cameraOf(source_.get(), cameraParameters()));
        core->computeTablesNow(settings);
        core->runProcessToCompletion(TileRegion{});
        chainRuns_.fetch_add(1);
        TileRequest exportRequest = request;
        exportRequest.purpose = TileRequest::Purpose::export_;
        result = core->imageTile(exportRequest);
    }
    if (highRes_) {
        // A pipeline that only exports has served its purpose: its images
        // and the decoded raw go before the file is written (a later export
        // builds them again).
        std::lock_guard lock(syncLock_);
        outputImage_.reset();
        for (auto e = chain_.rbegin(); e != chain_.rend(); ++e)
            e->reset();
        stage0IsDirty = true;
        if (source_) source_->releaseImages();
    }

    // The display gets its own settings back: what the export handed over
    // is handed again with the newest settings by the next display cycle.
    std::shared_ptr<ThreadedImageEngineDelegate> d;
    bool start;
    {
        std::lock_guard lock(syncLock_);
        const auto latest = imageParameters();
        if (decode && hasStage0(differing(settings, *latest))) stage0IsDirty = true;
        if (decode || !handed.empty()) displayCore = std::static_pointer_cast<CoreTiledEngine>(chain_.back());
        for (const auto &k : handed)
            deferredKeys_.push_back(k);
        if (!deferredKeys_.empty()) stagenIsDirty = true;
        if (decode) stagenIsDirty = true;
        isRunning_ = false;
        d = delegate_.lock();
        start = d && (stage0IsDirty || stagenIsDirty || activeAreaIsDirty);
        if (displayCore) displayCore->computeTablesNow(*latest);
    }
    if (start) {
        std::lock_guard lock(syncLock_);
        if (serialQueue) serialQueue->async([self = shared_from_this()] { self->renderLoop(kWholeImage); });
    }
    return result;
}

void ThreadedImageEngine::stage0(const Dictionary &parameters) {
    decodes_.fetch_add(1);
    if (!source_) {
        logMessage("Error: imageSource nil in %s", "ThreadedImageEngine::stage0");
        return;
    }
    source_->setScannerProfile(objectFor<IccProfile>(parameters, Key::iccProfile));
    source_->setCameraProfile(objectFor<DngCameraProfile>(parameters, Key::CameraProfile));
    source_->setProcessAsMonochromeSensor(parameters.boolFor(Key::MonochromeSensor));
    source_->setMaintainHighlights(parameters.boolFor(Key::MaintainWhites));
    source_->setReconstructHighlights(parameters.boolFor(Key::HighlightReconstruction));
    source_->setAlternateWanted(parameters.floatFor(Key::ArtifactSuppression, 1) > 0 ||
                                parameters.floatFor(Key::ChromaArtifactSuppression, 1) > 0);
    source_->masterImageBytes();
    if (const auto &error = source_->error()) {
        logMessage("Raw file error: %s", error->description().c_str());
        return;
    }
    Dictionary camera = source_->getParameters().value_or(Dictionary{});
    std::shared_ptr<ThreadedImageEngineDelegate> d;
    {
        std::lock_guard lock(syncLock_);
        cameraParameters_ = std::move(camera);
        d = delegate_.lock();
    }
    if (d) d->engineHasNewMetadata(this);
}

std::shared_ptr<CoreTiledEngine> ThreadedImageEngine::buildChain(const Dictionary &parameters) {
    const auto &steps = processingChain();
    // The first step reads the decoded image: without one the chain stays
    // as it is (none on the first cycle).
    bool haveImage = source_ && !sourceHasError();
    if (haveImage && !source_->masterImageBytes()) {
        logMessage(" No master image in %s", "ThreadedImageEngine::buildChain");
        haveImage = false;
    }
    std::unique_lock lock(syncLock_);
    const ChainContext context{source_, highRes_, cacheEngine()};
    auto remake = [&](std::size_t i, std::shared_ptr<TiledEngine> input) {
        chain_[i] = steps[i].make(context, std::move(input));
        configureChainStep(*chain_[i], steps[i]);
        if (i + 1 == steps.size()) chain_[i]->delegate = weak_from_this();
        for (std::size_t later = i + 1; later < chain_.size(); ++later)
            chain_[later].reset();
    };
    if (haveImage) {
        // First cycle, or a decode of another size: a chain over the old
        // size would read past the new pixels, so it is built anew.
        const Size size{double(source_->imageWidth()), double(source_->imageHeight())};
        if (!chain_[0] || chain_[0]->outputSize() != size) remake(0, nullptr);
    }
    for (std::size_t i = 1; i < steps.size(); ++i) {
        if (!chain_[i - 1]) return nullptr;
        // A step made over an engine no longer in the chain (or one that
        // let go of its source after an export-only run) is made anew.
        if (!chain_[i] || chain_[i]->sourceBuf() != chain_[i - 1]) remake(i, chain_[i - 1]);
    }
    auto core = std::static_pointer_cast<CoreTiledEngine>(chain_.back());
    // Invalidations hand settings to this engine under the same lock, so no
    // recomputation reads the fields while they change.
    core->waitForSettings();
    core->setCamera(cameraOf(source_.get(), cameraParameters_));
    lock.unlock();
    core->setParameters(nullptr, parameters);
    return core;
}

} // namespace orvanta
