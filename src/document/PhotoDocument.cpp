/*
 * Keeps an image's settings in one dictionary and decides when a change reaches the display
 * pipeline. The write path is storeSetting, which bounds the value, then settingChanged, which
 * tells the key's observers and, once a window exists, invalidates watched keys. White balance is
 * worked out from the camera's as-shot white or from a picked pixel and stored as temperature and
 * tint. Pipeline callbacks run on the render thread and are relayed to the main queue through weak
 * pointers. Closing serializes the settings to the catalog before releasePipeline clears them.
 */
#include "PhotoDocument.h"

#include "MultiDataStore.h"
#include "PresetManager.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "engine/RawCombineTiledEngine.h"
#include "engine/SettingsKeys.h"
#include "input/ImageSource.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <strings.h>

namespace orvanta {

namespace {

bool hasPrefix(const std::string &s, const char *prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test; an empty
    // prefix matches every string.
    return s.rfind(prefix, 0) == 0;
}
bool isSettingsKey(const std::string &key) {
    // Keys that fail this test are dropped by setValue and read as absent by valueForKey, apart
    // from the metadata and display-name keys.
    return hasPrefix(key, Key::prefix) || hasPrefix(key, "Quenfold_");
}
} // namespace

const std::vector<std::string> &PhotoDocument::observedKeys() {
    return observedSettingsKeys();
}

std::shared_ptr<PhotoDocument> PhotoDocument::create() {
    return std::shared_ptr<PhotoDocument>(new PhotoDocument);
}

PhotoDocument::PhotoDocument() {
    // The UseAsShotWB flag goes only into the working parameters, not the defaults. It is removed
    // after the first finished render, or as soon as a temperature arrives through
    // addSettingValues.
    imageDefaults = documentDefaultSettings();
    imageParameters = imageDefaults;
    imageParameters.set(Key::UseAsShotWB, true);
}

PhotoDocument::~PhotoDocument() {
    // Detaches the engine so it cannot call back into a document being destroyed.
    if (displayEngine_) displayEngine_->setDelegate(nullptr);
}

// ----- settings --------------------------------------------------------------

std::optional<Value> PhotoDocument::valueForKey(const std::string &key) {
    // The metadata test comes first, so a metadata key is never looked up among the settings even
    // if it shares the settings prefix.
    if (hasPrefix(key, Key::metaData)) {
        auto sourceImage = displayEngine_ ? displayEngine_->imageSource() : nullptr;
        if (!sourceImage) return std::nullopt;
        return Value(sourceImage->metaData());
    }
    if (isSettingsKey(key)) {
        const Value *v = imageParameters.get(key);
        if (!v) return std::nullopt;
        return *v;
    }
    if (key == Key::displayName) return Value(displayName_);
    return std::nullopt;
}

void PhotoDocument::setValue(const std::optional<Value> &value, const std::string &key) {
    // The error is only logged. A missing value still goes on to storeSetting, which stores the
    // null marker in its place.
    if (!value || key.empty())
        logMessage("ERROR : NULL value in %s : %s\n", "PhotoDocument::setValue", key.c_str());
    if (!isSettingsKey(key)) return;
    storeSetting(key, value);
    // Only filter keys are invalidated here. Any other key reaches the pipeline only through
    // settingChanged's watched list.
    if (hasPrefix(key, Key::filterPrefix)) markAdjustedImageDirty({key});
}

PhotoDocument::Token PhotoDocument::addObserver(const std::string &keyPath, Observer observer) {
    // Tokens start at 1 and only grow, so a removed token is never handed out again; removing an
    // unknown token is a no-op.
    const Token t = nextToken_++;
    observers_.emplace(t, std::make_pair(keyPath, std::move(observer)));
    return t;
}

void PhotoDocument::removeObserver(Token token) {
    observers_.erase(token);
}

void PhotoDocument::storeSetting(const std::string &key, const std::optional<Value> &value) {
    // Whoever sets it, a value stays within its key's range; a non-finite
    // number is not taken (the engines would render black, or never end).
    std::string why;
    // boundedSettingValue either returns the value brought into the key's range or returns none
    // and fills in the reason. When it returns none, nothing is stored and no observer hears of
    // it.
    const auto bounded = value ? boundedSettingValue(key, *value, &why) : std::optional<Value>(Value::null());
    if (!bounded) {
        logMessage(">> %s", why.c_str());
        return;
    }
    imageParameters.set(key, *bounded);
    settingChanged(key);
}

void PhotoDocument::removeSetting(const std::string &key) {
    // Observers are told only when a value was actually removed.
    if (imageParameters.remove(key)) settingChanged(key);
}

void PhotoDocument::settingChanged(const std::string &key) {
    // The matching observers are copied first, so one that adds or removes observers while being
    // called does not invalidate the loop over the map.
    std::vector<Observer> toTell;
    for (const auto &[token, entry] : observers_)
        if (entry.first == key) toTell.push_back(entry.second);
    for (const auto &o : toTell)
        o(key);
    // observingSettings_ turns true on the first addWindowController and is never reset, so
    // watched keys are not forwarded until a window has been added.
    if (!observingSettings_) return;
    // Filter keys reach the pipeline from setValue itself; these eleven are
    // passed on whoever changes them.
    const auto &watched = observedKeys();
    if (std::find(watched.begin(), watched.end(), key) != watched.end()) markAdjustedImageDirty({key});
}

Dictionary PhotoDocument::imageDefaultsCopy() {
    // Locked because engineHasNewMetadata writes the defaults from the render thread. The caller
    // gets a copy it can read without the lock.
    std::lock_guard lock(defaultsLock_);
    return imageDefaults;
}

void PhotoDocument::addWindowController(std::shared_ptr<DocumentWindowController> controller) {
    // Turns on forwarding even when the controller passed is null.
    observingSettings_ = true;
    if (controller) windowControllers_.push_back(std::move(controller));
}

void PhotoDocument::removeWindowController(const std::shared_ptr<DocumentWindowController> &controller) {
    std::erase(windowControllers_, controller);
}

void PhotoDocument::documentIsForDisplay(bool display) {
    if (!display || !displayEngine_) return;
    // Setting the delegate is what routes the engine callbacks below to this document. The whole
    // image is then invalidated with no key list, using every current parameter.
    displayEngine_->setDelegate(shared_from_this());
    displayEngine_->configureRenderingSpaceForType(std::nullopt, false);
    displayEngine_->invalidateImageStage(std::nullopt, imageParameters, kWholeImage);
}

std::optional<Dictionary> PhotoDocument::getCameraParameters() {
    if (!displayEngine_) return std::nullopt;
    return displayEngine_->cameraParameters();
}

std::shared_ptr<RawCombineTiledEngine> PhotoDocument::originalImage() {
    return displayEngine_ ? displayEngine_->demosaicedImage() : nullptr;
}

std::shared_ptr<TiledEngine> PhotoDocument::adjustedImage() {
    return displayEngine_ ? displayEngine_->outputImage() : nullptr;
}

void PhotoDocument::markAdjustedImageDirty(const std::vector<std::string> &keys) {
    // The last window's visible part; a window that shows nothing yet (a
    // null rectangle) or an odd one leaves the whole image.
    std::optional<Rect> area = kWholeImage;
    // The last controller decides the area. A null rectangle resets it to the whole image, and a
    // rectangle with any negative part keeps the previous choice. Example: A shows (0,0,500,400)
    // and B reports (-10,0,200,200), so the area is A's rectangle. With no windows the area is the
    // whole image.
    for (const auto &wc : windowControllers_) {
        const Rect r = wc->activeTiledRect();
        const double parts[4] = {r.origin.x, r.origin.y, r.size.width, r.size.height};
        if (r.isNull()) {
            area = kWholeImage;
        } else if (std::all_of(std::begin(parts), std::end(parts), [](double v) { return v >= 0; })) {
            area = r;
        }
    }
    if (displayEngine_) displayEngine_->invalidateImageStage(keys, imageParameters, area);
}

void PhotoDocument::addSettingValues(const Dictionary *settings, bool render) {
    if (!settings) return;
    std::vector<std::string> changed;
    for (const auto &[key, value] : *settings) {
        // A dictionary value is combined with an existing dictionary through Dictionary::merge, or
        // stored as given. It is not added to the changed list, so it triggers no render here.
        if (const Dictionary *d = value.dictionary()) {
            Value *existing = imageParameters.find(key);
            if (existing && existing->dictionary()) {
                Dictionary merged = *existing->dictionary();
                merged.merge(*d);
                storeSetting(key, Value(std::move(merged)));
            } else {
                storeSetting(key, value);
            }
            continue;
        }
        storeSetting(key, value);
        changed.push_back(key);
        // The temperature key is matched case-insensitively. Giving a temperature drops
        // UseAsShotWB, so the as-shot white no longer applies.
        if (strcasecmp(key.c_str(), Key::inputTemperature) == 0) removeSetting(Key::UseAsShotWB);
    }
    if (render && !changed.empty()) markAdjustedImageDirty(changed);
}

void PhotoDocument::setToDefault(const std::string &key) {
    std::optional<Value> value;
    {
        std::lock_guard lock(defaultsLock_);
        // The default is copied under the lock and stored outside it. A key without a default
        // leaves the setting unchanged and triggers no render.
        if (const Value *v = imageDefaults.get(key)) value = *v;
    }
    if (!value) return;
    storeSetting(key, value);
    markAdjustedImageDirty({key});
}

// ----- white balance, crop, orientation ---------------------------------------

std::optional<ColorHelper> PhotoDocument::wbFromMetaData() {
    // The pipeline's copy of the camera parameters: asking the source would
    // wait on the main thread for a decode that is running.
    if (!displayEngine_) return std::nullopt;
    return wbFromParameters(displayEngine_->cameraParameters());
}

std::optional<ColorHelper> PhotoDocument::whiteBalanceOf(const std::shared_ptr<ImageSource> &sourceImage) {
    if (!sourceImage) return std::nullopt;
    const auto parameters = sourceImage->getParameters();
    return parameters ? wbFromParameters(*parameters) : std::nullopt;
}

std::optional<ColorHelper> PhotoDocument::wbFromParameters(const Dictionary &parameters) {
    const Value *x = parameters.get("asShotWhitex");
    const Value *y = parameters.get("asShotWhitey");
    // Both coordinates must be present and convert to float. The test !(w > 0) below also rejects
    // NaN.
    if (!x || !y || !x->toFloat() || !y->toFloat()) return std::nullopt;
    const float wx = *x->toFloat(), wy = *y->toFloat();
    // A camera without an as-shot white reports (0, 0), which is no colour:
    // taking it would set an absurd white balance.
    if (!(wx > 0) || !(wy > 0)) return std::nullopt;
    ColorHelper color;
    color.setFromxyCoord(wx, wy);
    return color;
}

void PhotoDocument::setWBFromColor(ColorHelper &color) {
    // The clamped values are written back into color, so the caller sees what was stored. Windows
    // are updated before the settings are stored.
    const float t =
        std::clamp(color.fTemperature(), ColorHelper::kMinTemperature, ColorHelper::kMaxTemperature);
    const float tint = std::clamp(color.fTint(), -ColorHelper::kMaxTint, ColorHelper::kMaxTint);
    color.setFTemperature(t);
    color.setFTint(tint);
    for (const auto &wc : windowControllers_)
        wc->setTempAndTint(t, tint);
    storeSetting(Key::inputTemperature, Value(t));
    storeSetting(Key::inputTint, Value(tint));
}

void PhotoDocument::setWBToAsShotFromImageParameters() {
    // Does nothing without an engine or a usable as-shot white.
    if (auto color = wbFromMetaData()) setWBFromColor(*color);
}

void PhotoDocument::setWBAsShot() {
    setWBToAsShotFromImageParameters();
    markAdjustedImageDirty({Key::inputTemperature});
}

void PhotoDocument::setWBFromPoint(double x, double y) {
    auto sourceImage = displayEngine_ ? displayEngine_->imageSource() : nullptr;
    if (!sourceImage) return;
    const Dictionary camera = displayEngine_->cameraParameters();
    const Value *wx = camera.get("asShotWhitex"), *wy = camera.get("asShotWhitey");
    // Applies the same as-shot test as wbFromParameters, since that white is the target of the
    // mapping below.
    if (!wx || !wy || !wx->toFloat() || !wy->toFloat() || !(*wx->toFloat() > 0) || !(*wy->toFloat() > 0))
        return;
    auto image = displayEngine_->demosaicedImage();
    // The demosaiced picture is as shot: the point is taken back through
    // the lens correction to the pixels it was rendered from.
    const Point shot = displayEngine_->shotPoint({x, y});
    x = shot.x, y = shot.y;
    double values[4];
    // Coordinates are truncated to int before the read.
    if (!image || !image->getPixelValues(static_cast<int>(x), static_cast<int>(y), 5, values)) {
        logMessage("%s Warning: getPixelValues failed for %f %f", "PhotoDocument::setWBFromPoint", x, y);
        return;
    }
    const float asShot[2] = {*wx->toFloat(), *wy->toFloat()};
    float d50[2];
    ColorHelper::D50_xy_coord(&d50[0], &d50[1]);
    float m[3][3];
    // The picked pixel is converted from ProPhoto RGB to XYZ and multiplied by the matrix
    // MapWhiteMatrix builds from the D50 white and the as-shot white. The resulting XYZ defines
    // the colour whose temperature and tint become the white balance.
    ColorHelper::MapWhiteMatrix(d50, asShot, m);
    float xyz[3], mapped[3];
    ColorHelper::ProPhotoRGBtoXYZ(static_cast<float>(values[0]), static_cast<float>(values[1]),
                                  static_cast<float>(values[2]), xyz);
    for (int i = 0; i < 3; ++i)
        mapped[i] = m[i][0] * xyz[0] + m[i][1] * xyz[1] + m[i][2] * xyz[2];
    ColorHelper color;
    color.setFromXYZCoord(mapped);
    setWBFromColor(color);
    markAdjustedImageDirty({Key::inputTemperature});
}

void PhotoDocument::setSceneReferred(bool sceneReferred) {
    for (const auto &wc : windowControllers_)
        wc->setSceneReferred(sceneReferred);
    // Windows are told before the setting is stored.
    storeSetting(Key::SceneReferred, Value(sceneReferred));
}

void PhotoDocument::cropRectChanged(const Rect &r) {
    // Each edge is a separate storeSetting, so observers hear four changes and each value is
    // bounded on its own.
    storeSetting(Key::CropRect_x, Value(static_cast<float>(r.origin.x)));
    storeSetting(Key::CropRect_y, Value(static_cast<float>(r.origin.y)));
    storeSetting(Key::CropRect_width, Value(static_cast<float>(r.size.width)));
    storeSetting(Key::CropRect_height, Value(static_cast<float>(r.size.height)));
}

Rect PhotoDocument::getCropRect() const {
    double v[4] = {-1, -1, -1, -1};
    const char *keys[4] = {Key::CropRect_x, Key::CropRect_y, Key::CropRect_width, Key::CropRect_height};
    bool haveHeight = false;
    for (int i = 0; i < 4; ++i)
        if (const Value *x = imageParameters.get(keys[i]); x && x->toFloat()) {
            v[i] = static_cast<double>(*x->toFloat());
            if (i == 3) haveHeight = true;
        }
    // Values that are missing or not numeric stay -1. A width or height below 16 returns the
    // (-1,-1,-1,-1) marker, so a width of 15.9 counts as no crop. An x or y that is missing while
    // width and height are valid comes back as -1.
    if (v[2] < 16 || !haveHeight || v[3] < 16) return Rect(-1, -1, -1, -1);
    return Rect(v[0], v[1], v[2], v[3]);
}

void PhotoDocument::orientationChanged(int orientation) {
    storeSetting(Key::ImageOrientation, Value(static_cast<float>(orientation)));
}

int PhotoDocument::getOrientation() const {
    const Value *v = imageParameters.get(Key::ImageOrientation);
    // The orientation is stored as a float and truncated here. It is 1 when absent or not numeric.
    return v && v->toFloat() ? static_cast<int>(*v->toFloat()) : 1;
}

std::string PhotoDocument::pixelValueString(double x, double y) {
    // Blocks while an export holds the monitor.
    std::lock_guard lock(monitor_);
    return pixelValueStringLocked(x, y);
}

std::optional<std::string> PhotoDocument::tryPixelValueString(double x, double y) {
    std::unique_lock lock(monitor_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return pixelValueStringLocked(x, y);
}

std::string PhotoDocument::pixelValueStringLocked(double x, double y) {
    double v[4];
    // Reads "-" when there is no engine or the read fails.
    if (!displayEngine_ || !displayEngine_->getPixelValues(static_cast<int>(x), static_cast<int>(y), v))
        return "-";
    return formatPixelValues(v);
}

std::string PhotoDocument::formatPixelValues(const double values[3]) {
    float p[3];
    for (int i = 0; i < 3; ++i) {
        const float f = static_cast<float>(values[i]);
        float s;
        // Applies the sRGB transfer curve with no upper clamp. Example: 0.18 gives
        // 1.055·0.18^(1/2.4) − 0.055 ≈ 0.461, shown as 46.1; inputs above 1 show more than 100.
        if (f <= 0)
            s = 0;
        else if (f <= 0.0031308f)
            s = 12.92f * f;
        else
            s = 1.055f * std::pow(f, 1.0f / 2.4f) - 0.055f;
        p[i] = s * 100.0f;
    }
    char out[64];
    // snprintf truncates to the 64-byte buffer if the values are very large.
    std::snprintf(out, sizeof out, "R:%5.1f, G:%5.1f, B:%5.1f", p[0], p[1], p[2]);
    return out;
}

// ----- pipeline callbacks -----------------------------------------------------

void PhotoDocument::engineDidStart(ThreadedImageEngine *) {
    std::weak_ptr<PhotoDocument> weak = weak_from_this();
    // The weak capture keeps a queued block from holding the document alive; a document that is
    // already gone is skipped.
    dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->events_.renderStarted.notify();
    });
}

void PhotoDocument::engineHasNewMetadata(ThreadedImageEngine *engine) {
    // On the render thread: the pipeline that calls is used, not the
    // document's field, which the main thread may be clearing.
    if (auto color = whiteBalanceOf(engine ? engine->imageSource() : nullptr)) {
        // The as-shot white becomes the default temperature and tint, so setToDefault on either
        // key restores it. It is locked against main-thread readers of the defaults.
        std::lock_guard lock(defaultsLock_);
        imageDefaults.set(Key::inputTemperature, Value(color->fTemperature()));
        imageDefaults.set(Key::inputTint, Value(color->fTint()));
    }
    // metadataArrived is sent even when no as-shot white was found.
    dispatch::mainQueue()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->events_.metadataArrived.notify();
    });
}

void PhotoDocument::engineDidFinish(ThreadedImageEngine *) {
    std::weak_ptr<PhotoDocument> weak = weak_from_this();
    dispatch::mainQueue()->async([weak] {
        auto self = weak.lock();
        // The engine may have been released by a close between the callback and this block.
        if (!self || !self->displayEngine_) return;
        auto sourceImage = self->displayEngine_->imageSource();
        if (sourceImage && sourceImage->error()) {
            logMessage("%s %s", "PhotoDocument::engineDidFinish",
                       sourceImage->error()->description().c_str());
            if (self->presentError) self->presentError(*sourceImage->error());
            // Loops over a copy, since performClose may call removeWindowController and erase from
            // the vector.
            auto controllers = self->windowControllers_;
            for (const auto &wc : controllers)
                wc->performClose();
            return;
        }
        // On a good render, as-shot white is applied only when no temperature is stored yet.
        // Scene-referred defaults to the opposite of output-referred, and to true without a
        // source. imageProcessed is sent only on this path.
        if (!self->imageParameters.get(Key::inputTemperature)) self->setWBToAsShotFromImageParameters();
        if (!self->imageParameters.get(Key::SceneReferred))
            self->setSceneReferred(!(sourceImage && sourceImage->isOutputReferred()));
        self->removeSetting(Key::UseAsShotWB);
        self->events_.imageProcessed.notify();
    });
}

// ----- persistence --------------------------------------------------------------

namespace {

Error settingsNotStored(const std::string &name, const Error &why) {
    // Prefixes the store's reason with the document's name under the settings-not-stored code.
    return Error(kOrvantaErrorDomain, kOrvantaSettingsNotStored,
                 "The settings of \u201c" + name + "\u201d could not be stored: " + why.reason);
}

} // namespace

void PhotoDocument::releasePipeline() {
    // Settings are cleared before the engine goes, so both close paths must serialize them first.
    imageParameters.clear();
    if (displayEngine_) displayEngine_->setDelegate(nullptr);
    displayEngine_.reset();
    windowControllers_.clear();
}

void PhotoDocument::closeStoringInBackground(std::function<void(const std::optional<Error> &)> stored) {
    // In this file the delegate is set only by documentIsForDisplay(true), so a document that was
    // never shown stores nothing.
    if (displayEngine_ && displayEngine_->delegate()) {
        auto *store = MultiDataStore::sharedMultiDataStore();
        store->dataStoreForStore(kCatalogStoreName)
            ->addItemInBackground(store->serializeToPList(imageParameters),
                                  [name = displayName_, stored = std::move(stored)](bool ok, const Error &e) {
                                      if (stored)
                                          stored(ok ? std::nullopt
                                                    : std::optional(settingsNotStored(name, e)));
                                  });
    } else if (stored) {
        // With nothing to store, success is reported at once on the calling thread.
        stored(std::nullopt);
    }
    releasePipeline();
}

bool PhotoDocument::close(Error *error) {
    bool stored = true;
    // Stays true when nothing is stored, and returns false only when the catalog write fails. The
    // pipeline is released either way.
    if (displayEngine_ && displayEngine_->delegate()) {
        auto *store = MultiDataStore::sharedMultiDataStore();
        const Dictionary entry = store->serializeToPList(imageParameters);
        Error storeError;
        stored = store->dataStoreForStore(kCatalogStoreName)->addItem(&entry, &storeError);
        if (!stored) setError(error, settingsNotStored(displayName_, storeError));
    }
    releasePipeline();
    return stored;
}

} // namespace orvanta
