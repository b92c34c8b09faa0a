// A later start hands its files to the running process: made absolute,
// confirmed before the starting process ends; a socket a dead process left
// is taken over; what is not a request is turned away.

#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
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
