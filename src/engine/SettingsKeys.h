#pragma once
// The settings keys: one table of every key a document, a preset or the
// catalog stores, with what each of them is (type, document default, value
// in the built-in presets, render stage, preset group, slider range for the
// window, which engines take it). The document's defaults and observed keys,
// the pipeline's stage table, the built-in presets and preset groups and each
// engine's key set are derived from it; code names a key by its constant
// (Key::inputEV), so that a misspelt key does not compile.

#include "platform/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// (identifier, stored name). The pseudo-key and the metadata prefix are not
// stored but are exchanged like keys.
#define ORVANTA_SETTINGS_KEYS(X)                                                                             \
    X(inputEV, "Orvanta_Filter_inputEV")                                                                     \
    X(inputContrast, "Orvanta_Filter_inputContrast")                                                         \
    X(inputBrightness, "Orvanta_Filter_inputBrightness")                                                     \
    X(inputFillLight, "Orvanta_Filter_inputFillLight")                                                       \
    X(inputHighLight, "Orvanta_Filter_inputHighLight")                                                       \
    X(inputKneeLow, "Orvanta_Filter_inputKneeLow")                                                           \
    X(inputKneeHigh, "Orvanta_Filter_inputKneeHigh")                                                         \
    X(inputSaturation, "Orvanta_Filter_inputSaturation")                                                     \
    X(inputAngle, "Orvanta_Filter_inputAngle")                                                               \
    X(inputIntensity, "Orvanta_Filter_inputIntensity")                                                       \
    X(inputRadius, "Orvanta_Filter_inputRadius")                                                             \
    X(inputTemperature, "Orvanta_Filter_inputTemperature")                                                   \
    X(inputTint, "Orvanta_Filter_inputTint")                                                                 \
    X(monochromeRed, "Orvanta_Filter_monochromeRed")                                                         \
    X(monochromeYellow, "Orvanta_Filter_monochromeYellow")                                                   \
    X(monochromeGreen, "Orvanta_Filter_monochromeGreen")                                                     \
    X(monochromeCyan, "Orvanta_Filter_monochromeCyan")                                                       \
    X(monochromeBlue, "Orvanta_Filter_monochromeBlue")                                                       \
    X(CameraProfile, "Orvanta_CameraProfile")                                                                \
    X(iccProfile, "Orvanta_iccProfile")                                                                      \
    X(SceneReferred, "Orvanta_SceneReferred")                                                                \
    X(MaintainWhites, "Orvanta_MaintainWhites")                                                              \
    X(MonochromeSensor, "Orvanta_MonochromeSensor")                                                          \
    X(IRUVSensor, "Orvanta_IRUVSensor")                                                                      \
    X(ArtifactSuppression, "Orvanta_ArtifactSuppression")                                                    \
    X(ChromaArtifactSuppression, "Orvanta_ChromaArtifactSuppression")                                        \
    X(ArtifactFilter, "Orvanta_ArtifactFilter")                                                              \
    X(KodakProcessing, "Orvanta_KodakProcessing")                                                            \
    X(ettrAdjust, "Orvanta_ettrAdjust")                                                                      \
    X(toneCurveAdjust, "Orvanta_toneCurveAdjust")                                                            \
    X(UseAsShotWB, "Orvanta_UseAsShotWB")                                                                    \
    X(ExportFileType, "Orvanta_ExportFileType")                                                              \
    X(JPEGQuality, "Orvanta_JPEGQuality")                                                                    \
    X(PresetUUID, "Orvanta_PresetUUID")                                                                      \
    X(UUID, "Orvanta_UUID")                                                                                  \
    X(ImageOrientation, "Orvanta_ImageOrientation")                                                          \
    X(CropRect_x, "Orvanta_CropRect_x")                                                                      \
    X(CropRect_y, "Orvanta_CropRect_y")                                                                      \
    X(CropRect_width, "Orvanta_CropRect_width")                                                              \
    X(CropRect_height, "Orvanta_CropRect_height")                                                            \
    X(SharpeningMethod, "Orvanta_SharpeningMethod")                                                          \
    X(ToneMethod, "Orvanta_ToneMethod")                                                                      \
    X(LensCorrectionDistortion, "Orvanta_LensCorrectionDistortion")                                          \
    X(LensCorrectionChromaticAberration, "Orvanta_LensCorrectionChromaticAberration")                        \
    X(LensCorrectionVignetting, "Orvanta_LensCorrectionVignetting")                                          \
    X(LensCorrectionLens, "Orvanta_LensCorrectionLens")                                                      \
    X(LensCorrectionFocalLength, "Orvanta_LensCorrectionFocalLength")                                        \
    X(StraightenAngle, "Orvanta_StraightenAngle")                                                            \
    X(PerspectiveVertical, "Orvanta_PerspectiveVertical")                                                    \
    X(PerspectiveHorizontal, "Orvanta_PerspectiveHorizontal")                                                \
    X(NoiseReductionLuminance, "Orvanta_NoiseReductionLuminance")                                            \
    X(NoiseReductionChroma, "Orvanta_NoiseReductionChroma")                                                  \
    X(NoiseReductionDetail, "Orvanta_NoiseReductionDetail")                                                  \
    X(HighlightReconstruction, "Orvanta_HighlightReconstruction")                                            \
    X(Vibrance, "Orvanta_Vibrance")                                                                          \
    X(CurveLuminance, "Orvanta_CurveLuminance")                                                              \
    X(CurveRed, "Orvanta_CurveRed")                                                                          \
    X(CurveGreen, "Orvanta_CurveGreen")                                                                      \
    X(CurveBlue, "Orvanta_CurveBlue")                                                                        \
    X(displayName, "displayName")                                                                            \
    X(ActiveRectDirty, "Orvanta_ActiveRectDirty")                                                            \
    X(metaData, "Orvanta_metaData")

namespace Key {
#define ORVANTA_KEY_CONSTANT(id, text) inline constexpr char id[] = text;
ORVANTA_SETTINGS_KEYS(ORVANTA_KEY_CONSTANT)
#undef ORVANTA_KEY_CONSTANT
// The prefixes of settings keys and of the adjustments among them.
inline constexpr char prefix[] = "Orvanta_";
inline constexpr char filterPrefix[] = "Orvanta_Filter_";
} // namespace Key

// Every key constant, in the order above.
const std::vector<std::string_view> &allKeyNames();

// The engines whose key sets hold a key (a change of it re-reads their
// settings).
enum KeyReader : unsigned {
    readByDecode = 1,     // the image source, at stage 0
    readByRawCombine = 2, // RawCombineTiledEngine
    readByFilters = 4,    // MedianTiledEngine and MeanTiledEngine
    readBySharpening = 8, // SharpeningTiledEngine
    readByCore = 16,      // CoreTiledEngine (and ComputeMatrixAndLUT)
    readByLens = 32,      // LensTiledEngine
    readByDenoise = 64,   // DenoiseTiledEngine
};

struct SliderRange {
    double minimum, maximum, step;
};

struct SettingsKeyInfo {
    enum class Type { number, integer, boolean, cameraProfile, iccProfile, string, pseudo };
    const char *name;
    Type type;
    std::optional<Value> documentDefault; // a new document's value (profiles: a new placeholder each)
    std::optional<Value> zeroedValue;     // in the built-in preset "Zero'd"
    std::optional<Value> defaultPreset;   // in the built-in preset "Default"
    std::optional<int> stage;             // the render stage a change redoes (−1: none)
    const char *presetGroup;              // the preset group the key belongs to, or none
    std::optional<SliderRange> slider;    // the window's control
    unsigned readers;                     // KeyReader bits: the engines' key sets
    bool rendered;                        // some rendering step reads the value
    bool observed; // the document re-renders when it changes (besides "Orvanta_Filter_" keys)
    // What the window shows after the number ("EV", "K", "°"; empty for a
    // plain factor), and the shown value per stored one: the hue is stored
    // in radians and shown in degrees.
    const char *unit = "";
    double shownPerStored = 1;
    // The control's range in shown units where it differs from `slider`,
    // which bounds the stored value (the hue: −180° … 180°).
    std::optional<SliderRange> shownSlider{};
    SliderRange controlRange() const { return shownSlider ? *shownSlider : *slider; }
};

const std::vector<SettingsKeyInfo> &settingsKeyTable();
// The row of a key, or none.
const SettingsKeyInfo *settingsKeyInfo(std::string_view name);

// Derived lists.
Dictionary documentDefaultSettings();
const std::vector<std::string> &observedSettingsKeys();
std::vector<std::pair<std::string, int>> stageTable();
std::vector<std::string> keysReadBy(KeyReader reader);
// Whether a change of key (none: every key) concerns the engines of reader.
bool keyConcerns(const std::string *key, KeyReader reader);
// A stored or given value within the key's range: a number of a key with a
// slider is clamped to the slider's range; a non-finite number is refused
// (none, with the key named in *why); other values pass unchanged.
std::optional<Value> boundedSettingValue(std::string_view key, const Value &value,
                                         std::string *why = nullptr);
// Every value of settings bounded so; refused values are removed and their
// keys listed in *refused.
void boundSettings(Dictionary &settings, std::vector<std::string> *refused = nullptr);
// The preset groups in the order the window lists them, each with its keys.
const std::vector<std::pair<std::string, std::vector<std::string>>> &presetGroupTable();

} // namespace orvanta
