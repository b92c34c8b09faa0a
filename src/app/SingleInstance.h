#pragma once
// One running Orvanta per user: a later start (the file manager opening a
// raw, the menu entry) hands its files to the running process, which opens
// them in new windows, and ends at once.
//
// The running process listens on a local socket in a folder only its user
// can enter (the runtime folder, else a folder of ours under the user's
// cache, both owned by the user with mode 0700); where there is no such
// folder, a start runs alone rather than talk to anyone. Both ends check
// that the other is a process of the same user (SO_PEERCRED) before
// anything is said. A lock file around the check and the listen keeps two
// simultaneous starts from both listening; a socket left by a process that
// died is replaced.
//
// The server's work is bounded: a few connections at a time (more are
// closed at once), a time limit for each to send its request, and limits
// on the request's size and on the number of files in it, so a client that
// holds connections open costs neither descriptors nor the window's time.
//
// GUI thread only: the server's connections are served by the event loop.

#include <QObject>
#include <QStringList>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace orvanta {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 8;
    static constexpr int kRequestTimeoutMs = 2000;
    static constexpr int kMaxRequestBytes = 1 << 20;
    static constexpr int kMaxFiles = 1000;

    // socketPath: the local socket (defaultSocketPath() for the
    // application; empty: run alone). peerUid: whose processes may talk to
    // this one, this process's user unless a test says otherwise.
    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    SingleInstance(QString socketPath, uid_t peerUid, QObject *parent = nullptr);
    ~SingleInstance() override;

    // "org.orvanta.Orvanta.socket" in the first private folder of the user
    // (privateFolder), or empty when there is none.
    static QString defaultSocketPath();
    // Whether dir is a folder (not a symbolic link) owned by this user that
    // no one else may enter or list.
    static bool isPrivateFolder(const QString &dir);

    enum class Role {
        forwarded, // a running process took the files: this one should end
        primary,   // this process listens for later starts
        alone,     // neither (no private place, or the running one did not answer): run without
    };
    // Hands files (made absolute against the current folder) to a running
    // process, or else starts listening. Waits at most timeoutMs for the
    // running process to confirm.
    Role claim(const QStringList &files, int timeoutMs = 3000);

    // Connections being served now (at most kMaxConnections).
    int activeConnections() const { return active_; }

signals:
    // A later start's files (absolute paths; empty when it named none).
    void filesReceived(const QStringList &files);

private:
    enum class Forward { accepted, noServer, notAccepted };
    Forward forward(const QStringList &files, int timeoutMs);
    void serveConnection();
    void serve(QLocalSocket *socket);
    bool peerIsAllowed(QLocalSocket *socket) const;

    QString socketPath_;
    uid_t peerUid_;
    QLocalServer *server_ = nullptr;
    int active_ = 0;
};

} // namespace orvanta
