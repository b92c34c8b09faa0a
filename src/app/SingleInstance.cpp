#include "SingleInstance.h"

#include "platform/Log.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvanta {

namespace {
// The request: its length, a tag, the count of files, the files. The
// answer: one byte.
constexpr quint32 kRequestTag = 0x4f52564f; // "ORVO"
constexpr char kAccepted = 'A';
constexpr const char *kSocketName = "org.orvanta.Orvanta.socket";

// The user of the process at the other end of a connected local socket.
bool peerUid(qintptr fd, uid_t *uid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    *uid = cred.uid;
    return true;
}

QString socketIn(const QString &dir) {
    const QString path = dir + "/" + kSocketName;
    // sun_path holds 108 bytes with its terminator.
    return path.toLocal8Bit().size() < static_cast<int>(sizeof(sockaddr_un::sun_path)) ? path : QString();
}
} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : SingleInstance(std::move(socketPath), ::geteuid(), parent) {}

SingleInstance::SingleInstance(QString socketPath, uid_t peerUid, QObject *parent)
    : QObject(parent), socketPath_(std::move(socketPath)), peerUid_(peerUid) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::isPrivateFolder(const QString &dir) {
    struct stat st {};
    return !dir.isEmpty() && ::lstat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

QString SingleInstance::defaultSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)) return socketIn(runtime);
    // No runtime folder of ours (a login without one, or another user made
    // the fallback Qt would use): a folder of our own under the cache.
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!QDir::isAbsolutePath(cache)) cache = QDir::homePath() + "/.cache";
    QDir().mkpath(cache);
    const QString ours = cache + "/orvanta";
    const QByteArray name = QFile::encodeName(ours);
    ::mkdir(name.constData(), 0700);
    struct stat st {};
    // Ours but open to others (made by hand, or by an older version): closed.
    if (::lstat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(name.constData(), 0700);
    if (isPrivateFolder(ours)) return socketIn(ours);
    logMessage("No private folder for the single-instance socket (%s is not ours alone): running alone",
               qPrintable(ours));
    return {};
}

SingleInstance::Role SingleInstance::claim(const QStringList &files, int timeoutMs) {
    if (socketPath_.isEmpty()) return Role::alone;
    QStringList absolute;
    for (const QString &f : files)
        absolute << QFileInfo(f).absoluteFilePath();

    QLockFile lock(socketPath_ + ".lock");
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(timeoutMs)) {
        logMessage("Could not lock %s.lock", qPrintable(socketPath_));
        return forward(absolute, timeoutMs) == Forward::accepted ? Role::forwarded : Role::alone;
    }
    switch (forward(absolute, timeoutMs)) {
    case Forward::accepted:
        return Role::forwarded;
    case Forward::notAccepted:
        // Someone listens but did not take the files (busy, hung, or not
        // ours): its socket is left alone and this start runs on its own.
        return Role::alone;
    case Forward::noServer:
        break;
    }
    // Nobody listens: whatever is at the path was left by a process that
    // ended without removing it.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        logMessage("Could not listen on %s: %s", qPrintable(socketPath_), qPrintable(server_->errorString()));
        delete server_;
        server_ = nullptr;
        return Role::alone;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serveConnection);
    return Role::primary;
}

bool SingleInstance::peerIsAllowed(QLocalSocket *socket) const {
    uid_t uid = 0;
    if (!peerUid(socket->socketDescriptor(), &uid)) return false;
    if (uid == peerUid_) return true;
    logMessage("Turned away a connection of user %u on %s", static_cast<unsigned>(uid),
               qPrintable(socketPath_));
    return false;
}

SingleInstance::Forward SingleInstance::forward(const QStringList &files, int timeoutMs) {
    QByteArray request;
    {
        QDataStream out(&request, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_0);
        out << kRequestTag << files;
    }
    // A length first, so that the server knows when it has all of it.
    QByteArray framed;
    {
        QDataStream out(&framed, QIODevice::WriteOnly);
        out << quint32(request.size());
    }
    framed += request;

    QElapsedTimer clock;
    clock.start();
    auto left = [&] { return std::max<int>(1, timeoutMs - static_cast<int>(clock.elapsed())); };
    bool reached = false;
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        if (!socket.waitForConnected(left())) return reached ? Forward::notAccepted : Forward::noServer;
        reached = true;
        // Nothing is said to a process of another user.
        if (!peerIsAllowed(&socket)) return Forward::notAccepted;
        socket.write(framed);
        if (!socket.waitForBytesWritten(left())) return Forward::notAccepted;
        // The running process answers once it has taken the files; one that
        // hangs does not, and this start then runs on its own.
        while (socket.bytesAvailable() < 1 && socket.state() == QLocalSocket::ConnectedState)
            if (!socket.waitForReadyRead(left())) break;
        char answer = 0;
        if (socket.getChar(&answer) && answer == kAccepted) return Forward::accepted;
        // Closed without an answer (all its places taken): again, in time.
        if (clock.elapsed() >= timeoutMs) return Forward::notAccepted;
        QThread::msleep(50);
    }
}

void SingleInstance::serveConnection() {
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        if (active_ >= kMaxConnections || !peerIsAllowed(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++active_;
        connect(socket, &QObject::destroyed, this, [this] { --active_; });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that does not finish its request in time is let go.
        QTimer::singleShot(kRequestTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
    }
}

void SingleInstance::serve(QLocalSocket *socket) {
    const auto turnAway = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    const QByteArray buffered = socket->peek(4);
    if (buffered.size() < 4) return;
    quint32 length = 0;
    QDataStream(buffered) >> length;
    if (length > static_cast<quint32>(kMaxRequestBytes))
        return turnAway(); // not ours: no request is that long
    if (static_cast<quint64>(socket->bytesAvailable()) < 4ull + length) return;
    socket->read(4);
    QDataStream in(socket->read(length));
    in.setVersion(QDataStream::Qt_6_0);
    quint32 tag = 0, count = 0;
    in >> tag >> count;
    // The count is checked before anything is made for it.
    if (tag != kRequestTag || in.status() != QDataStream::Ok || count > static_cast<quint32>(kMaxFiles))
        return turnAway();
    QStringList files;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString file;
        in >> file;
        files << file;
    }
    if (in.status() != QDataStream::Ok) return turnAway();
    socket->putChar(kAccepted);
    socket->flush();
    socket->disconnectFromServer();
    emit filesReceived(files);
}

} // namespace orvanta
