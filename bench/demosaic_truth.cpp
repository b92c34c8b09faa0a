// Demosaicing judged against the truth. Two modes:
//   demosaic_truth make SCENE PATTERN OUT.dng TRUTH.f32
//       renders a full-colour scene (linear sRGB, 512 × 512, supersampled 4×),
//       writes it mosaiced through PATTERN (RGGB, BGGR, GRBG or GBRG) as a
//       16-bit CFA DNG whose camera is linear sRGB, and the truth beside it;
//   demosaic_truth score TRUTH.f32 DEVELOPED.{exr,tif}
//   demosaic_truth edges DEVELOPED.tif
//       the zipper along the vertical edges of the 24-megapixel benchmark
//       DNG's chart (its patches' left and right sides): per column near
//       an edge, the amplitude of (−1)^y along the column's luma over the
//       patch's middle rows, as % of the edge's step in the same file.
//       fits the developed picture to the truth by one 3 × 3 matrix (which
//       takes out the output space and exposure), and prints CPSNR (dB, sRGB
//       encoded), the zipper figure (RMS of the highest-frequency component
//       of the luma error, % of full scale) and the false-colour figure (RMS
//       of the chroma error, %), over the picture less a 16-pixel frame.
// Scenes: star (edges at every angle, coloured), lines (1–3 pixel bars and a
// lattice), zoneplate, text, gradients (colour ramps), photo (a crop of a
// picture file given by $DEMOSAIC_PHOTO, a PNG).

#include <Imath/ImathBox.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <lcms2.h>
#include <random>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

constexpr int kSize = 512, kSuper = 4, kFrame = 16;
// A band of eight flat patches along the bottom (rows kSize - kBand …):
// the matrix from developed to truth is fitted on their middles, where any
// demosaic is exact, and the band is left out of the figures.
constexpr int kBand = 48, kPatches = 8;
constexpr float kPatchColours[kPatches][3] = {{0.8f, 0.8f, 0.8f},  {0.2f, 0.2f, 0.2f},  {0.6f, 0.1f, 0.1f},
                                              {0.1f, 0.5f, 0.1f},  {0.1f, 0.1f, 0.6f},  {0.1f, 0.45f, 0.5f},
                                              {0.5f, 0.1f, 0.45f}, {0.6f, 0.55f, 0.08f}};
bool inPatchMiddle(int x, int y, int width, int height) {
    const int pw = width / kPatches, px = x % pw;
    return y >= height - kBand + 12 && y < height - 12 && px >= 12 && px < pw - 12 && x < pw * kPatches;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<float> rgb; // linear, 0…1
    float *at(int x, int y) { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    const float *at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

float toLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
float toEncoded(float v) {
    v = std::clamp(v, 0.f, 1.f);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
}

// A QImage drawn at kSuper × the size, averaged down in linear light.
Picture fromSupersampled(const QImage &big) {
    Picture p;
    p.width = big.width() / kSuper;
    p.height = big.height() / kSuper;
    p.rgb.assign(static_cast<std::size_t>(p.width) * p.height * 3, 0.f);
    for (int y = 0; y < big.height(); ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(big.constScanLine(y));
        for (int x = 0; x < big.width(); ++x) {
            float *o = p.at(x / kSuper, y / kSuper);
            o[0] += toLinear(qRed(row[x]) / 255.f);
            o[1] += toLinear(qGreen(row[x]) / 255.f);
            o[2] += toLinear(qBlue(row[x]) / 255.f);
        }
    }
    for (float &v : p.rgb)
        v /= kSuper * kSuper;
    return p;
}

Picture scene(const std::string &name) {
    const int S = kSize * kSuper;
    if (name == "zoneplate" || name == "gradients") {
        Picture p;
        p.width = p.height = kSize;
        p.rgb.resize(kSize * kSize * 3);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                float *o = p.at(x, y);
                if (name == "zoneplate") {
                    // Averaged over 4 × 4 sub-samples; Nyquist at the corners.
                    double sum = 0;
                    for (int j = 0; j < kSuper; ++j)
                        for (int i = 0; i < kSuper; ++i) {
                            const double u = x + (i + 0.5) / kSuper - kSize / 2.0,
                                         v = y + (j + 0.5) / kSuper - kSize / 2.0;
                            sum += 0.5 + 0.5 * std::cos(M_PI * (u * u + v * v) / (kSize * std::sqrt(2.0)));
                        }
                    const float l = static_cast<float>(0.05 + 0.8 * sum / (kSuper * kSuper));
                    o[0] = o[1] = o[2] = l;
                } else {
                    const double u = double(x) / kSize, v = double(y) / kSize;
                    const double h = 6 * u, s = 0.2 + 0.8 * v;
                    const int i = static_cast<int>(h) % 6;
                    const double f = h - std::floor(h);
                    double r = 1, g = 1, b = 1;
                    switch (i) {
                    case 0:
                        g = f, b = 0;
                        break;
                    case 1:
                        r = 1 - f, b = 0;
                        break;
                    case 2:
                        r = 0, b = f;
                        break;
                    case 3:
                        r = 0, g = 1 - f;
                        break;
                    case 4:
                        r = f, g = 0;
                        break;
                    default:
                        g = 0, b = 1 - f;
                        break;
                    }
                    const double lum = 0.15 + 0.6 * v;
                    o[0] = static_cast<float>(lum * (1 - s + s * r));
                    o[1] = static_cast<float>(lum * (1 - s + s * g));
                    o[2] = static_cast<float>(lum * (1 - s + s * b));
                }
            }
        return p;
    }
    QImage big(S, S, QImage::Format_RGB32);
    if (name == "photo") {
        const char *file = std::getenv("DEMOSAIC_PHOTO");
        QImage photo(file ? file : "");
        if (photo.isNull()) return {};
        // A 1:1 crop of the middle, made kSuper times larger (nearest):
        // the picture's own pixels are the truth.
        const QImage crop =
            photo.copy(photo.width() / 2 - kSize / 2, photo.height() / 2 - kSize / 2, kSize, kSize)
                .convertToFormat(QImage::Format_RGB32);
        return fromSupersampled(crop.scaled(S, S, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }
    big.fill(QColor(200, 200, 195));
    QPainter painter(&big);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QPointF centre(S / 2.0, S / 2.0);
    if (name == "star") {
        const QColor colours[] = {QColor(30, 30, 35), QColor(200, 40, 40), QColor(30, 60, 190),
                                  QColor(40, 150, 50)};
        const int spokes = 72;
        for (int i = 0; i < spokes; ++i) {
            const double a0 = 2 * M_PI * i / spokes, a1 = 2 * M_PI * (i + 0.5) / spokes, r = S * 0.48;
            QPainterPath path(centre);
            path.lineTo(centre + QPointF(r * std::cos(a0), r * std::sin(a0)));
            path.lineTo(centre + QPointF(r * std::cos(a1), r * std::sin(a1)));
            path.closeSubpath();
            painter.fillPath(path, colours[i % 4]);
        }
    } else if (name == "lines") {
        // Bars 1, 2 and 3 pixels wide at several angles, and a lattice.
        for (int k = 0; k < 6; ++k) {
            painter.save();
            painter.translate(S * (0.17 + 0.33 * (k % 3)), S * (0.2 + 0.3 * (k / 3)));
            painter.rotate(k * 17.0 + 3);
            for (int i = 0; i < 12; ++i)
                painter.fillRect(
                    QRectF(-S * 0.12, -S * 0.12 + i * 6.0 * kSuper, S * 0.24, (1 + i % 3) * kSuper),
                    i % 2 ? QColor(20, 20, 20) : QColor(120, 30, 20));
            painter.restore();
        }
        for (int i = 0; i < 24; ++i) {
            painter.fillRect(QRectF(S * 0.05 + i * 4.0 * kSuper, S * 0.8, 1.5 * kSuper, S * 0.18),
                             QColor(40, 35, 30));
            painter.fillRect(QRectF(S * 0.5, S * 0.8 + i * 3.0 * kSuper, S * 0.45, 1.2 * kSuper),
                             QColor(40, 35, 30));
        }
    } else if (name == "text") {
        QFont font("DejaVu Sans");
        for (int i = 0; i < 8; ++i) {
            font.setPixelSize((8 + 3 * i) * kSuper);
            painter.setFont(font);
            painter.setPen(i % 2 ? QColor(20, 20, 20) : QColor(150, 20, 30));
            painter.drawText(QPointF(S * 0.03, S * (0.08 + 0.115 * i)), "Orvanta zipper test 0123 WMX ae");
        }
    } else {
        return {};
    }
    painter.end();
    return fromSupersampled(big);
}

// XYZ (D65) to linear sRGB: the camera's matrix, so that camera values are
// the scene's linear sRGB values.
constexpr float kXyzToSrgb[9] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                 0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};

int makeDng(const std::string &sceneName, const std::string &pattern, const std::string &dng,
            const std::string &truthFile) {
    Picture p = scene(sceneName);
    if (p.rgb.empty()) {
        std::fprintf(stderr, "no scene %s\n", sceneName.c_str());
        return 2;
    }
    for (int y = p.height - kBand; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            std::memcpy(p.at(x, y), kPatchColours[std::min(x / (p.width / kPatches), kPatches - 1)], 12);
    auto colour = [](char c) { return static_cast<std::uint8_t>(c == 'R' ? 0 : c == 'G' ? 1 : 2); };
    if (pattern.size() != 4) return 2;
    const std::uint8_t cfa[4] = {colour(pattern[0]), colour(pattern[1]), colour(pattern[2]),
                                 colour(pattern[3])};
    TIFF *tif = TIFFOpen(dng.c_str(), "w");
    if (!tif) return 1;
    const std::uint8_t version[4] = {1, 4, 0, 0};
    const std::uint16_t dims[2] = {2, 2};
    // With $DEMOSAIC_EXPOSURE the channels respond as a camera's do (green
    // most, red least), so that they clip at different levels of the scene
    // and white balance has to undo it; else all alike.
    const bool camera = std::getenv("DEMOSAIC_EXPOSURE") != nullptr;
    const float neutral[3] = {camera ? 0.55f : 1.f, 1, camera ? 0.75f : 1.f};
    const std::uint32_t white = 65535;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(tif, TIFFTAG_MAKE, "Truth");
    TIFFSetField(tif, TIFFTAG_MODEL, "Mosaic");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Truth Mosaic");
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, cfa);
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, kXyzToSrgb);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    // $DEMOSAIC_NOISE (a number, 1 a high-ISO camera's) adds shot and read
    // noise, the same for every pattern and run.
    const double noise = std::getenv("DEMOSAIC_NOISE") ? std::atof(std::getenv("DEMOSAIC_NOISE")) : 0.0;
    // $DEMOSAIC_EXPOSURE: where the scene's white lands (default 0.7 of the
    // range); above 1 the brightest parts clip, channel by channel.
    const double exposure =
        std::getenv("DEMOSAIC_EXPOSURE") ? std::atof(std::getenv("DEMOSAIC_EXPOSURE")) : 0.7;
    std::mt19937 random(12345);
    std::normal_distribution<double> gauss;
    std::vector<std::uint16_t> mosaic(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const int c = cfa[(y & 1) * 2 + (x & 1)];
            // The scene's white at 0.7 of the range: nothing clips.
            double v = std::clamp(p.at(x, y)[c], 0.f, 1.f) * exposure * neutral[c];
            if (noise > 0) v += noise * std::sqrt(2e-4 * v + 4e-6) * gauss(random);
            mosaic[static_cast<std::size_t>(y) * p.width + x] =
                static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
        }
    const bool ok =
        TIFFWriteEncodedStrip(tif, 0, mosaic.data(), static_cast<tmsize_t>(mosaic.size() * 2)) >= 0;
    TIFFClose(tif);
    std::ofstream truth(truthFile, std::ios::binary);
    const std::int32_t size[2] = {p.width, p.height};
    truth.write(reinterpret_cast<const char *>(size), sizeof size);
    truth.write(reinterpret_cast<const char *>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size() * 4));
    return ok && truth ? 0 : 1;
}

bool readTruth(const std::string &file, Picture *p) {
    std::ifstream in(file, std::ios::binary);
    std::int32_t size[2];
    if (!in.read(reinterpret_cast<char *>(size), sizeof size)) return false;
    p->width = size[0];
    p->height = size[1];
    p->rgb.resize(static_cast<std::size_t>(p->width) * p->height * 3);
    return static_cast<bool>(in.read(reinterpret_cast<char *>(p->rgb.data()), p->rgb.size() * 4));
}

bool readDeveloped(const std::string &file, Picture *p) {
    if (file.ends_with(".exr")) {
        try {
            Imf::RgbaInputFile in(file.c_str());
            const auto dw = in.dataWindow();
            p->width = dw.max.x - dw.min.x + 1;
            p->height = dw.max.y - dw.min.y + 1;
            std::vector<Imf::Rgba> px(static_cast<std::size_t>(p->width) * p->height);
            in.setFrameBuffer(px.data() - dw.min.x - static_cast<long>(dw.min.y) * p->width, 1, p->width);
            in.readPixels(dw.min.y, dw.max.y);
            p->rgb.resize(px.size() * 3);
            for (std::size_t i = 0; i < px.size(); ++i) {
                p->rgb[3 * i] = px[i].r;
                p->rgb[3 * i + 1] = px[i].g;
                p->rgb[3 * i + 2] = px[i].b;
            }
            return true;
        } catch (...) {
            return false;
        }
    }
    TIFF *tif = TIFFOpen(file.c_str(), "r");
    if (!tif) return false;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (bps != 16 || spp < 3) {
        TIFFClose(tif);
        return false;
    }
    p->width = static_cast<int>(w);
    p->height = static_cast<int>(h);
    p->rgb.resize(static_cast<std::size_t>(w) * h * 3);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(w) * spp);
    // $DEMOSAIC_ENCODED: the TIFF holds sRGB-encoded values (a peer's
    // default output), made linear here.
    const char *encodedSetting = std::getenv("DEMOSAIC_ENCODED");
    const bool encoded = encodedSetting && *encodedSetting;
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, row.data(), y) < 0) break;
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const float v = row[x * spp + c] / 65535.f;
                p->rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = encoded ? toLinear(v) : v;
            }
    }
    TIFFClose(tif);
    return true;
}

bool solve3(double a[3][3], double b[3], double x[3]) {
    double m[3][4];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            m[i][j] = a[i][j];
        m[i][3] = b[i];
    }
    for (int c = 0; c < 3; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
        if (std::fabs(m[pivot][c]) < 1e-12) return false;
        std::swap(m[c], m[pivot]);
        for (int r = 0; r < 3; ++r)
            if (r != c) {
                const double f = m[r][c] / m[c][c];
                for (int k = c; k < 4; ++k)
                    m[r][k] -= f * m[c][k];
            }
    }
    for (int i = 0; i < 3; ++i)
        x[i] = m[i][3] / m[i][i];
    return true;
}

// The 3 × 3 matrix taking developed to truth, by least squares over the
// pixels frame and more from the edges that use accepts.
bool fitToTruth(const Picture &t, const Picture &d, int frame, const std::function<bool(int, int)> &use,
                double M[3][3]) {
    double oo[3][3] = {}, to[3][3] = {};
    for (int y = frame; y < t.height - frame; ++y)
        for (int x = frame; x < t.width - frame; ++x) {
            if (!use(x, y)) continue;
            const float *o = d.at(x, y), *r = t.at(x, y);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    oo[i][j] += double(o[i]) * o[j];
                    to[i][j] += double(r[i]) * o[j];
                }
        }
    for (int row = 0; row < 3; ++row) {
        double a[3][3], b[3];
        std::memcpy(a, oo, sizeof a);
        std::memcpy(b, to[row], sizeof b);
        if (!solve3(a, b, M[row])) return false;
    }
    return true;
}

// A developer that leaves a border out (RawTherapee: 4 pixels) is scored on
// the middle of the truth it shows: its picture is grown back to the truth's
// size, the missing frame repeating its edge (the scores leave a frame of
// kFrame out), where the border is even all round.
void fillBorder(const Picture &t, Picture &d) {
    if (d.width < t.width && d.height < t.height && (t.width - d.width) % 2 == 0 &&
        (t.height - d.height) % 2 == 0 && t.width - d.width == t.height - d.height &&
        (t.width - d.width) / 2 < kFrame) {
        const int off = (t.width - d.width) / 2;
        Picture grown = d;
        grown.width = t.width, grown.height = t.height;
        grown.rgb.assign(static_cast<std::size_t>(t.width) * t.height * 3, 0.f);
        for (int y = 0; y < t.height; ++y)
            for (int x = 0; x < t.width; ++x) {
                const int sx = std::clamp(x - off, 0, d.width - 1), sy = std::clamp(y - off, 0, d.height - 1);
                std::copy_n(d.at(sx, sy), 3, grown.at(x, y));
            }
        d = std::move(grown);
    }
}

int score(const std::string &truthFile, const std::string &developedFile) {
    Picture t, d;
    if (!readTruth(truthFile, &t) || !readDeveloped(developedFile, &d)) {
        std::printf("unreadable\n");
        return 1;
    }
    fillBorder(t, d);
    if (t.width != d.width || t.height != d.height) {
        std::printf("size %dx%d, not %dx%d\n", d.width, d.height, t.width, t.height);
        return 1;
    }
    // The 3 × 3 matrix taking developed to truth over the patches' middles.
    double M[3][3];
    if (!fitToTruth(
            t, d, 0, [&](int x, int y) { return inPatchMiddle(x, y, t.width, t.height); }, M))
        return 1;
    const int W = t.width, H = t.height;
    std::vector<float> fitted(static_cast<std::size_t>(W) * H * 3), truth(fitted.size());
    for (int i = 0; i < W * H; ++i)
        for (int c = 0; c < 3; ++c) {
            const float *o = &d.rgb[3 * i];
            fitted[3 * i + c] =
                toEncoded(static_cast<float>(M[c][0] * o[0] + M[c][1] * o[1] + M[c][2] * o[2]));
            truth[3 * i + c] = toEncoded(t.rgb[3 * i + c]);
        }
    // The fitted picture beside the truth, for looking at.
    if (const char *show = std::getenv("DEMOSAIC_SHOW")) {
        QImage side(2 * W, H, QImage::Format_RGB32);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float *f = &fitted[3 * (y * W + x)], *r = &truth[3 * (y * W + x)];
                side.setPixel(x, y,
                              qRgb(int(f[0] * 255 + 0.5f), int(f[1] * 255 + 0.5f), int(f[2] * 255 + 0.5f)));
                side.setPixel(W + x, y,
                              qRgb(int(r[0] * 255 + 0.5f), int(r[1] * 255 + 0.5f), int(r[2] * 255 + 0.5f)));
            }
        side.save(show);
    }
    auto luma = [](const float *p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; };
    std::vector<float> lumaError(static_cast<std::size_t>(W) * H);
    for (int i = 0; i < W * H; ++i)
        lumaError[i] = luma(&fitted[3 * i]) - luma(&truth[3 * i]);
    double se = 0, zip = 0, chroma = 0;
    long n = 0;
    for (int y = kFrame; y < H - kBand - kFrame; ++y)
        for (int x = kFrame; x < W - kFrame; ++x, ++n) {
            const int i = y * W + x;
            for (int c = 0; c < 3; ++c) {
                const double e = fitted[3 * i + c] - truth[3 * i + c];
                se += e * e;
            }
            const double h = (lumaError[i - 1] - 2 * lumaError[i] + lumaError[i + 1]) / 4,
                         v = (lumaError[i - W] - 2 * lumaError[i] + lumaError[i + W]) / 4;
            zip += (h * h + v * v) / 2;
            const float *f = &fitted[3 * i], *r = &truth[3 * i];
            const double da = (f[0] - f[1]) - (r[0] - r[1]),
                         db = (f[2] - 0.5 * (f[0] + f[1])) - (r[2] - 0.5 * (r[0] + r[1]));
            chroma += da * da + db * db;
        }
    const double mse = se / (3.0 * n);
    std::printf("%.2f %.3f %.3f\n", 10 * std::log10(1 / std::max(mse, 1e-12)), 100 * std::sqrt(zip / n),
                100 * std::sqrt(chroma / n));
    return 0;
}

// Highlights against the truth: a scene exposed so that its brightest parts
// clipped (white at `exposure` of the raw's range), developed to linear
// floating point. The developed picture is fitted to the truth (3 × 3, least
// squares) where nothing came near the clip; then, where the raw clipped in
// some channel, CIEDE2000 against the truth (Lab with the scene's white at
// L 100), split by how many channels clipped. Prints: mean ΔE00 with one,
// with two, with all three clipped, and the fit's own mean ΔE00 elsewhere.
int highlights(const std::string &truthFile, const std::string &developedFile, double exposure) {
    Picture t, d;
    if (readTruth(truthFile, &t) && readDeveloped(developedFile, &d)) fillBorder(t, d);
    if (t.rgb.empty() || d.rgb.empty() || t.width != d.width || t.height != d.height) {
        std::printf("unreadable or of another size\n");
        return 1;
    }
    const int W = t.width, H = t.height;
    // The channels' responses of a make with $DEMOSAIC_EXPOSURE.
    constexpr double kResponse[3] = {0.55, 1, 0.75};
    auto clippedChannels = [&](int x, int y) {
        int n = 0;
        for (int c = 0; c < 3; ++c)
            n += t.at(x, y)[c] * exposure * kResponse[c] >= 1.0;
        return n;
    };
    auto nearClip = [&](int x, int y) {
        for (int c = 0; c < 3; ++c)
            if (t.at(x, y)[c] * exposure * kResponse[c] >= 0.8) return true;
        return false;
    };
    double M[3][3];
    if (!fitToTruth(
            t, d, kFrame, [&](int x, int y) { return !nearClip(x, y); }, M))
        return 1;
    // Linear sRGB to XYZ (D65), white the scene's brightest truth.
    constexpr double kToXyz[3][3] = {
        {0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}};
    double top = 0;
    for (int i = 0; i < W * H; ++i)
        top = std::max(top, double(*std::max_element(&t.rgb[3 * i], &t.rgb[3 * i] + 3)));
    const cmsCIEXYZ white{0.9505 * top, 1.0 * top, 1.089 * top};
    auto lab = [&](const double rgb[3]) {
        cmsCIEXYZ xyz{0, 0, 0};
        double *v[3] = {&xyz.X, &xyz.Y, &xyz.Z};
        for (int i = 0; i < 3; ++i)
            *v[i] = kToXyz[i][0] * rgb[0] + kToXyz[i][1] * rgb[1] + kToXyz[i][2] * rgb[2];
        cmsCIELab out;
        cmsXYZ2Lab(&white, &out, &xyz);
        return out;
    };
    double sum[4] = {}, count[4] = {};
    for (int y = kFrame; y < H - kFrame; ++y)
        for (int x = kFrame; x < W - kFrame; ++x) {
            const int k = clippedChannels(x, y);
            if (k == 0 && nearClip(x, y)) continue;
            const float *o = d.at(x, y);
            double fitted[3], truth[3];
            for (int c = 0; c < 3; ++c) {
                fitted[c] = M[c][0] * o[0] + M[c][1] * o[1] + M[c][2] * o[2];
                truth[c] = t.at(x, y)[c];
            }
            const cmsCIELab a = lab(fitted), b = lab(truth);
            const int slot = k == 0 ? 3 : k - 1;
            sum[slot] += cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
            count[slot] += 1;
        }
    for (int s = 0; s < 4; ++s)
        std::printf("%.2f%s", count[s] > 0 ? sum[s] / count[s] : 0.0, s < 3 ? " " : "\n");
    return 0;
}

int edges(const std::string &file) {
    Picture d;
    if (!readDeveloped(file, &d)) {
        std::printf("unreadable\n");
        return 1;
    }
    // The chart's geometry in the 6000-pixel-wide original, scaled.
    const double k = d.width / 6000.0;
    auto luma = [&](int x, int y) {
        const float *p = d.at(std::clamp(x, 0, d.width - 1), std::clamp(y, 0, d.height - 1));
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    double sum = 0;
    int n = 0;
    for (int patch = 0; patch < 24; ++patch) {
        const int r = patch / 6, c = patch % 6;
        const int top = static_cast<int>((3300 + 160 * r + 20) * k),
                  bottom = static_cast<int>((3300 + 160 * r + 120) * k);
        for (int side = 0; side < 2; ++side) {
            const int edge = static_cast<int>((4980 + 160 * c + side * 140) * k);
            double inside = 0, outside = 0;
            for (int y = top; y < bottom; ++y) {
                inside += luma(edge + (side ? -8 : 8), y);
                outside += luma(edge + (side ? 8 : -8), y);
            }
            const double step = std::fabs(inside - outside) / (bottom - top);
            if (step < 0.02) continue; // a patch as dark as the ground shows no edge
            double worst = 0;
            for (int x = edge - 3; x <= edge + 3; ++x) {
                double alternating = 0;
                for (int y = top; y < bottom; ++y)
                    alternating += (y & 1 ? -1 : 1) * luma(x, y);
                worst = std::max(worst, std::fabs(alternating) / (bottom - top));
            }
            sum += 100 * worst / step;
            ++n;
        }
    }
    if (!n) return 1;
    std::printf("%.3f\n", sum / n);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "make") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        return makeDng(args[1], args[2], args[3], args[4]);
    }
    if (args.size() == 3 && args[0] == "score") return score(args[1], args[2]);
    if (args.size() == 2 && args[0] == "edges") return edges(args[1]);
    if (args.size() == 4 && args[0] == "highlights")
        return highlights(args[1], args[2], std::atof(args[3].c_str()));
    std::fprintf(stderr, "usage: demosaic_truth make SCENE PATTERN OUT.dng TRUTH.f32\n"
                         "       demosaic_truth score TRUTH.f32 DEVELOPED.{exr,tif}\n"
                         "       demosaic_truth edges DEVELOPED.tif\n"
                         "       demosaic_truth highlights TRUTH.f32 DEVELOPED.exr EXPOSURE\n");
    return 2;
}
