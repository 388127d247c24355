#pragma once

#include "QRLAppBus.h"

#include <QString>

// The command-line control of the running app over the session bus: a second interface on the
// app's own bus object (QRLAppBus::SERVICE, QRLAppBus::PATH), so it answers only where the
// session's one instance runs. The app serves it (QRLControlAdaptor), quarloctl calls it
// (QRLControlClient). No token or password crosses it: the app acts with its own session.
//
// Methods (BOX is a box's name, its alias "web.quarlo", its folder name or its id):
//   Status() -> s                 JSON: {"user", "signed_in", "connected", "boxes": [...]}
//   Start(s BOX), Stop(s BOX), Restart(s BOX)   answered once the service took the request
//   Sync(s BOX)                   asks for a sync run now
//   SyncAndWait(s BOX) -> (s, s)  the same, answered when that run has ended: "synced",
//                                 "failed" and its message, or "waiting" and its reason
//   AnswerSync(s BOX, s ANSWER)   answers a box whose deletions wait: ANSWER "delete" (delete
//                                 them on the other side too) or "restore" (copy them back)
//   Kept(s BOX) -> s              JSON, once both sides were read: what the box's sync runs
//                                 deleted or overwrote and keep: {"box", "box_error", "kept":
//                                 [{"path", "side" ("box" or "here"), "when" (ISO 8601, UTC),
//                                 "bytes"}]}, newest first
//   PutBack(s BOX, as PATHS) -> (as, as)   puts the newest kept version of each path back on
//                                 its side (beside the file when its path is taken), answered
//                                 when done: the paths given back, and "<path>: <why>" for
//                                 each that was not
//   SSHArguments(s BOX) -> as     what to give ssh to log into the box: what Open Shell runs
//                                 ("--", the alias where its entry is in effect)
//   EditorTarget(s BOX) -> s      JSON: how an editor reaches the box (QRLEditor::Target) and
//                                 the editor preference: {"name", "alias", "login", "ssh",
//                                 "editor"}
//   AddForward(s BOX, u PORT), RemoveForward(s BOX, u PORT)
//   Ports(s BOX) -> s             JSON: {"box", "automatic", "ignored": [PORT...], "forwards":
//                                 [{"local_port", "box_port", "detected", "state", "error"}]}
// Failures are D-Bus errors with the names below and a message for the user.
namespace QRLControl {
inline const QString INTERFACE = QStringLiteral("io.quarlo.Quarlo.Control");

// The answers of AnswerSync.
inline const QString ANSWER_DELETE = QStringLiteral("delete");
inline const QString ANSWER_RESTORE = QStringLiteral("restore");

inline const QString ERROR_NOT_SIGNED_IN = QStringLiteral("io.quarlo.Quarlo.Error.NotSignedIn");
inline const QString ERROR_UNKNOWN_BOX = QStringLiteral("io.quarlo.Quarlo.Error.UnknownBox");
// The action is not possible in the box's state (or with the app's settings).
inline const QString ERROR_NOT_POSSIBLE = QStringLiteral("io.quarlo.Quarlo.Error.NotPossible");
// The service refused or could not be reached.
inline const QString ERROR_FAILED = QStringLiteral("io.quarlo.Quarlo.Error.Failed");
} // namespace QRLControl
