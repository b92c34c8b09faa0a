// The monitor profile from colord, asked over D-Bus as the application asks
// it: a bus of the test's own stands in for the system bus, a stand-in
// colord (fake_colord) for the daemon.

#include "display/MonitorProfile.h"

#include "color/IccProfile.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <lcms2.h>

using namespace orvanta;

TEST(MonitorProfile, FromColordForTheScreensOutput) {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    // A bus of our own, which QtDBus takes for the system bus.
    QProcess bus;
    bus.start(daemon, {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    const QByteArray address = bus.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

    // No colord: nothing, at once.
    EXPECT_TRUE(colordProfilePath("HDMI-1").isEmpty());

    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsMLU *text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "Calibrated Monitor");
    cmsWriteTag(srgb, cmsSigProfileDescriptionTag, text);
    const QString icc = dir.filePath("monitor.icc");
    ASSERT_TRUE(cmsSaveProfileToFile(srgb, icc.toUtf8().constData()));
    cmsMLUfree(text);
    cmsCloseProfile(srgb);

    QProcess colord;
    colord.start(QCoreApplication::applicationDirPath() + "/fake_colord", {"HDMI-1", icc});
    ASSERT_TRUE(colord.waitForStarted(5000));
    QDBusConnection system = QDBusConnection::systemBus();
    ASSERT_TRUE(system.isConnected());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return system.interface()->isServiceRegistered("org.freedesktop.ColorManager").value(); },
        5000))
        << colord.readAllStandardError().toStdString();

    EXPECT_EQ(colordProfilePath("HDMI-1"), icc);
    EXPECT_TRUE(colordProfilePath("DP-2").isEmpty()) << "an output colord does not know";
    auto profile = findMonitorProfile("HDMI-1");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->description(), "Calibrated Monitor");

    colord.kill();
    colord.waitForFinished();
    bus.kill();
    bus.waitForFinished();
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
