// A stand-in colord for the monitor profile test: on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS it answers FindDeviceByProperty for one output
// with one device whose only profile is the given file, as colord's D-Bus
// interface does.
//   fake_colord OUTPUT PROFILE.icc

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <cstdio>

namespace {

// The device path is what a matching FindDeviceByProperty returns, and the profile path is the
// only entry in Device's Profiles property; main registers the objects at these same paths, so the
// two must stay in step.
const QString kDevice = "/org/freedesktop/ColorManager/devices/xrandr_fake";
const QString kProfile = "/org/freedesktop/ColorManager/profiles/fake";

class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ColorManager")
public:
    explicit Manager(QString output) : output_(std::move(output)) {}
public slots:
    // Only the key XRANDR_name with the output named on the command line matches; any other pair
    // gets a NotFound error reply, and once that reply is sent Qt ignores the empty path returned
    // below.
    QDBusObjectPath FindDeviceByProperty(const QString &key, const QString &value) {
        if (key == "XRANDR_name" && value == output_) return QDBusObjectPath(kDevice);
        sendErrorReply("org.freedesktop.ColorManager.NotFound",
                       "property match '" + key + "'='" + value + "' does not exist");
        return {};
    }

private:
    QString output_;
};

class Device : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ColorManager.Device")
    Q_PROPERTY(QList<QDBusObjectPath> Profiles READ profiles)
public:
    // Always a one-element list, so a client reading Profiles finds exactly the file given as the
    // second argument.
    QList<QDBusObjectPath> profiles() const { return {QDBusObjectPath(kProfile)}; }
};

class Profile : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ColorManager.Profile")
    Q_PROPERTY(QString Filename READ filename)
public:
    explicit Profile(QString file) : file_(std::move(file)) {}
    QString filename() const { return file_; }

private:
    QString file_;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_colord OUTPUT PROFILE.icc\n");
        return 2;
    }
    // The QList<QDBusObjectPath> type must be registered before export, or the Profiles property
    // could not be marshalled onto the bus.
    qDBusRegisterMetaType<QList<QDBusObjectPath>>();
    QDBusConnection bus = QDBusConnection::systemBus();
    Manager manager(QString::fromLocal8Bit(argv[1]));
    Device device;
    Profile profile(QString::fromLocal8Bit(argv[2]));
    const auto all = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
    // All three objects are registered before the service name is claimed, so the name appears
    // only once its objects answer; any failure prints the bus error and exits with 1, distinct
    // from the usage exit of 2.
    if (!bus.registerObject("/org/freedesktop/ColorManager", &manager, all) ||
        !bus.registerObject(kDevice, &device, all) || !bus.registerObject(kProfile, &profile, all) ||
        !bus.registerService("org.freedesktop.ColorManager")) {
        std::fprintf(stderr, "fake_colord: %s\n", bus.lastError().message().toUtf8().constData());
        return 1;
    }
    return app.exec();
}

#include "FakeColord.moc"
