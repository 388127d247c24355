#pragma once

#include "QRLGitBridgePlan.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>

// Keeps the git repositories of a box's synced folder in step with the box's (QRLGitBridgePlan
// decides, this carries it out): after each completed sync run it looks for repositories on both
// sides (the top of the folder and up to MAX_DEPTH folders below), gives a side that has none a
// repository with the other's history, and carries new commits across as commits:
//
//   here:    git fetch  <box>  +refs/heads/*:refs/remotes/box/*     (the box's as box/<branch>)
//   in box:  git push   <box>  +refs/heads/*:refs/remotes/local/*   (this computer's as
//   local/<branch>)
//
// Only remote-tracking names are written, so a branch, the index, a stash or the config of either
// side is never touched by the other. The files are in step already: when only the box committed,
// `git reset box/main` takes its commits here (a merge refuses, the files stand in its way).
// The local repository also gets a remote "box" over the box's SSH alias (web.quarlo:workspace/…)
// so that the same commands work by hand.
//
// A pass runs on the concurrent queue, one at a time per box; a request during a pass starts one
// more after it. git runs over the box's shared SSH connection. Main thread for the rest.
class QRLGitBridge : public QObject
{
    Q_OBJECT

public:
    // Repositories nested deeper than this below the folder are left alone, so that a pass costs
    // a look at a few levels of folders, not a walk of the tree.
    static constexpr int MAX_DEPTH = 3;
    // How long one git or ssh command may take before the pass gives up on it.
    static constexpr std::chrono::seconds COMMAND_TIMEOUT{120};
    // The name of the remote for the box in the local repositories.
    static inline const QString REMOTE = QStringLiteral("box");

    // How to reach the box.
    struct Box
    {
        QString local_root;      // the synced folder, ~/Quarlo/web
        QString host;            // the box's sanitized host
        QString port;            // its SSH port
        QString login;           // user@host
        QStringList ssh_options; // identity, host key and shared-connection options
        QString alias;           // "web.quarlo", empty while the app keeps no SSH entry for it
        QStringList skipped;     // folder names never looked into (node_modules, ...)
    };

    explicit QRLGitBridge(QObject *parent = nullptr);
    ~QRLGitBridge() override;

    // Asks for a pass with these settings.
    void request(const Box &box);
    // Forgets what was carried (a new box, a signed-out user): the next pass fetches and pushes
    // every repository again.
    void reset();

    bool busy() const { return m_running; }
    // What the last pass found and did, for the File Synchronization pane; empty before the
    // first pass and while the folder holds no repository.
    QString summary() const { return m_summary; }
    // The passes that have ended (tests wait for it).
    int passes() const { return m_passes; }

    // The ssh:// address of the repository at `path` of the workspace ("." the workspace itself).
    static QString url_of(const Box &box, const QString &path);
    // GIT_SSH_COMMAND for git: the app's ssh launcher with the box's options, quoted for the shell
    // git runs it with.
    static QString git_ssh_command(const Box &box);

Q_SIGNALS:
    void summary_changed();
    void pass_ended();

private:
    struct Outcome
    {
        QHash<QString, QRLGitBridgePlan::Seen> seen;
        QString summary;
    };
    static Outcome pass(const Box &box, QHash<QString, QRLGitBridgePlan::Seen> seen);
    void start();
    void finish(const Outcome &outcome);

    Box m_box;
    bool m_running = false;
    bool m_again = false;
    int m_passes = 0;
    QHash<QString, QRLGitBridgePlan::Seen> m_seen;
    QString m_summary;
    // Bumped by reset(): a pass that began before it does not record what it carried.
    std::atomic<int> m_generation{0};
};
