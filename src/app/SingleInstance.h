#pragma once
// One running Orvanta per user: a later start (the file manager opening a
// raw, the menu entry) hands its files to the running process, which opens
// them in new windows, and ends at once.
//
// The running process listens on a local socket in the user's runtime folder;
// a start first tries to connect and send its request. A lock file around
// that check and the listen keeps two simultaneous starts from both
// listening; a socket left by a process that died is replaced.
//
// GUI thread only: the server's connections are served by the event loop.

#include <QObject>
#include <QStringList>

class QLocalServer;

namespace orvanta {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // socketPath: the local socket; defaultSocketPath() for the application.
    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/org.orvanta.Orvanta.socket (Qt's runtime location).
    static QString defaultSocketPath();

    enum class Role {
        forwarded, // a running process took the files: this one should end
        primary,   // this process listens for later starts
        alone,     // neither (the socket could not be made): run without
    };
    // Hands files (made absolute against the current folder) to a running
    // process, or else starts listening. Waits at most timeoutMs for the
    // running process to confirm.
    Role claim(const QStringList &files, int timeoutMs = 3000);

signals:
    // A later start's files (absolute paths; empty when it named none).
    void filesReceived(const QStringList &files);

private:
    bool forward(const QStringList &files, int timeoutMs);
    void serveConnection();

    QString socketPath_;
    QLocalServer *server_ = nullptr;
};

} // namespace orvanta
