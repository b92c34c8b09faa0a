#include "SingleInstance.h"

#include "platform/Log.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace orvanta {

namespace {
// The request: a tag, then the files. The answer: one byte.
constexpr quint32 kRequestTag = 0x4f52564f; // "ORVO"
constexpr char kAccepted = 'A';
} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir + "/org.orvanta.Orvanta.socket";
}

SingleInstance::Role SingleInstance::claim(const QStringList &files, int timeoutMs) {
    QStringList absolute;
    for (const QString &f : files)
        absolute << QFileInfo(f).absoluteFilePath();

    QLockFile lock(socketPath_ + ".lock");
    lock.setStaleLockTime(10000);
    if (!lock.tryLock(timeoutMs)) {
        logMessage("Could not lock %s.lock", qPrintable(socketPath_));
        return forward(absolute, timeoutMs) ? Role::forwarded : Role::alone;
    }
    if (forward(absolute, timeoutMs)) return Role::forwarded;
    // Nobody answers: whatever is at the path was left by a process that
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

bool SingleInstance::forward(const QStringList &files, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs)) return false;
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
    socket.write(framed);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The running process answers once it has taken the files; one that
    // hangs does not, and this start then runs on its own.
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    char answer = 0;
    return socket.getChar(&answer) && answer == kAccepted;
}

void SingleInstance::serveConnection() {
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray buffered = socket->peek(socket->bytesAvailable());
            if (buffered.size() < 4) return;
            quint32 length = 0;
            QDataStream(buffered) >> length;
            if (length > (1u << 24)) { // not ours: no request is that long
                socket->abort();
                return;
            }
            if (static_cast<quint64>(buffered.size()) < 4ull + length) return;
            socket->read(4);
            QDataStream in(socket->read(length));
            in.setVersion(QDataStream::Qt_6_0);
            quint32 tag = 0;
            QStringList files;
            in >> tag >> files;
            if (tag != kRequestTag || in.status() != QDataStream::Ok) {
                socket->abort();
                return;
            }
            socket->putChar(kAccepted);
            socket->flush();
            emit filesReceived(files);
        });
    }
}

} // namespace orvanta
