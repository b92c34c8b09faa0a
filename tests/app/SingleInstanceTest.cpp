// A later start hands its files to the running process: made absolute,
// confirmed before the starting process ends; a socket a dead process left
// is taken over; what is not a request is turned away.

#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvanta;

namespace {

// A later start, on a thread of its own: it blocks until answered, while the
// running one needs this thread's event loop to answer.
SingleInstance::Role startLater(const QString &path, const QStringList &files) {
    auto later = std::async(std::launch::async, [&] { return SingleInstance(path).claim(files); });
    while (later.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QTest::qWait(5);
    return later.get();
}

// The running process's side, before it claims the socket.
struct Running {
    QTemporaryDir dir;
    const QString path = dir.filePath("instance.socket");
    SingleInstance instance{path};
    QSignalSpy received{&instance, &SingleInstance::filesReceived};
};

} // namespace

TEST(SingleInstance, LaterStartsHandTheirFilesToTheRunningOne) {
    Running running;
    const QString &path = running.path;
    auto &received = running.received;
    ASSERT_EQ(running.instance.claim({}), SingleInstance::Role::primary);

    EXPECT_EQ(startLater(path, {"IMG_0001.CR2", "/photos/b.dng"}), SingleInstance::Role::forwarded);
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toStringList(),
              QStringList({QDir::current().absoluteFilePath("IMG_0001.CR2"), "/photos/b.dng"}));
    // A start without files still reaches it (the menu entry: the browser).
    EXPECT_EQ(startLater(path, {}), SingleInstance::Role::forwarded);
    ASSERT_EQ(received.count(), 2);
    EXPECT_TRUE(received.at(1).at(0).toStringList().isEmpty());
}

TEST(SingleInstance, ASocketLeftByADeadProcessIsTakenOver) {
    Running running;
    const QString &path = running.path;
    auto &received = running.received;
    // Bound and closed without removing the file, as a killed process leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", qPrintable(path));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFileInfo::exists(path));

    EXPECT_EQ(running.instance.claim({"a.dng"}, 500), SingleInstance::Role::primary);
    EXPECT_EQ(startLater(path, {"/photos/c.nef"}), SingleInstance::Role::forwarded);
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toStringList(), QStringList({"/photos/c.nef"}));
}

TEST(SingleInstance, WhatIsNotARequestIsTurnedAway) {
    Running running;
    const QString &path = running.path;
    auto &received = running.received;
    ASSERT_EQ(running.instance.claim({}), SingleInstance::Role::primary);
    for (const QByteArray &junk :
         {QByteArray("GET / HTTP/1.0\r\n\r\n"), QByteArray("\0\0\0\x08xxxxxxxx", 12)}) {
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(junk);
        socket.flush();
        EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 3000));
    }
    EXPECT_EQ(received.count(), 0);
    // And it still serves the next start.
    EXPECT_EQ(startLater(path, {"/x.raf"}), SingleInstance::Role::forwarded);
    EXPECT_EQ(received.count(), 1);
}

namespace {

int openDescriptors() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

// Without blocking: a full backlog answers EAGAIN rather than waiting.
int rawConnect(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", qPrintable(path));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The socket lives only in a folder of the user's alone: the runtime folder
// when it is private, else a folder of ours under the cache, closed to
// others; where neither can be had, a start runs alone.
TEST(SingleInstance, TheSocketLivesOnlyInAPrivateFolder) {
    QTemporaryDir dir;
    const QString open = dir.filePath("open"), cache = dir.filePath("cache");
    QDir().mkpath(open);
    ::chmod(QFile::encodeName(open).constData(), 0755);
    qputenv("XDG_RUNTIME_DIR", open.toLocal8Bit());
    qputenv("XDG_CACHE_HOME", cache.toLocal8Bit());
    EXPECT_EQ(SingleInstance::defaultSocketPath(), cache + "/orvanta/org.orvanta.Orvanta.socket");
    EXPECT_TRUE(SingleInstance::isPrivateFolder(cache + "/orvanta"));
    // Ours but opened up: closed again.
    ::chmod(QFile::encodeName(cache + "/orvanta").constData(), 0777);
    EXPECT_FALSE(SingleInstance::defaultSocketPath().isEmpty());
    EXPECT_TRUE(SingleInstance::isPrivateFolder(cache + "/orvanta"));
    ::chmod(QFile::encodeName(open).constData(), 0700);
    EXPECT_EQ(SingleInstance::defaultSocketPath(), open + "/org.orvanta.Orvanta.socket");

    if (::geteuid() == 0) {
        // Another user made the folders first.
        ASSERT_EQ(::chown(QFile::encodeName(open).constData(), 65534, 65534), 0);
        ASSERT_EQ(::chown(QFile::encodeName(cache + "/orvanta").constData(), 65534, 65534), 0);
        EXPECT_TRUE(SingleInstance::defaultSocketPath().isEmpty());
        EXPECT_EQ(SingleInstance(SingleInstance::defaultSocketPath()).claim({"a.dng"}),
                  SingleInstance::Role::alone);
    }
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_CACHE_HOME");
}

// Neither end says anything to a process of another user: with two real
// users where this machine allows it (run as root), and with the check's
// user changed otherwise.
TEST(SingleInstance, AProcessOfAnotherUserIsNeverTold) {
    {
        // The running one takes requests from another user only: ours is
        // turned away, and this start runs alone.
        QTemporaryDir dir;
        const QString path = dir.filePath("instance.socket");
        SingleInstance running(path, ::geteuid() + 1);
        QSignalSpy received(&running, &SingleInstance::filesReceived);
        ASSERT_EQ(running.claim({}), SingleInstance::Role::primary);
        EXPECT_EQ(startLater(path, {"/photos/private.dng"}), SingleInstance::Role::alone);
        EXPECT_EQ(received.count(), 0);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    // Another user listening where we look: it hears nothing, not even a
    // byte, and this start runs alone.
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    const QString path = dir.filePath("instance.socket");
    int heard[2];
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", qPrintable(path));
        ::umask(0);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        ::write(heard[1], "L", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        ssize_t n = 0, total = 0;
        timeval wait{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while ((n = ::read(peer, buf, sizeof buf)) > 0)
            total += n;
        const char got = total > 0 ? 'Y' : 'N';
        ::write(heard[1], &got, 1);
        ::_exit(0);
    }
    ::close(heard[1]);
    char listening = 0;
    ASSERT_EQ(::read(heard[0], &listening, 1), 1);
    ASSERT_EQ(listening, 'L');
    EXPECT_EQ(SingleInstance(path).claim({"/photos/private.dng"}, 1000), SingleInstance::Role::alone);
    char got = 0;
    EXPECT_EQ(::read(heard[0], &got, 1), 1);
    EXPECT_EQ(got, 'N') << "the other user's process received the request";
    ::close(heard[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A client holding many idle connections costs a few descriptors; requests too long or naming too many files
// are turned away; a real start still gets through once the idle ones have been let go.
TEST(SingleInstance, TheServersWorkIsBounded) {
    Running running;
    ASSERT_EQ(running.instance.claim({}), SingleInstance::Role::primary);
    const int before = openDescriptors();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            QCoreApplication::processEvents(); // the server takes what waits
            fd = rawConnect(running.path);
        }
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    QTest::qWait(200);
    EXPECT_LE(running.instance.activeConnections(), SingleInstance::kMaxConnections);
    // The clients' own descriptors, and a few of the server's.
    EXPECT_LE(openDescriptors() - before,
              static_cast<int>(idle.size()) + SingleInstance::kMaxConnections + 4);

    QTest::qWait(SingleInstance::kRequestTimeoutMs + 500); // the idle ones' time is up
    for (const QByteArray &request : {
             // 2 MiB announced.
             QByteArray("\x00\x20\x00\x00", 4),
             // The tag, then four thousand million files announced in eight bytes.
             QByteArray("\x00\x00\x00\x08ORVO\xff\xff\xff\xf0", 12),
         }) {
        QLocalSocket socket;
        socket.connectToServer(running.path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(request);
        socket.flush();
        EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 3000));
    }
    EXPECT_EQ(running.received.count(), 0);
    for (int fd : idle)
        ::close(fd);
    EXPECT_EQ(startLater(running.path, {"/x.raf"}), SingleInstance::Role::forwarded);
    EXPECT_EQ(running.received.count(), 1);
}
