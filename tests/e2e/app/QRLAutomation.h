#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QRLAppController;
class QRLSSHKeyPairWindowController;

// A session-bus handle for driving the running app from outside, as the end-to-end test does.
// Only the test build of the app (quarlo-automated) has it, and only when QUARLO_AUTOMATION is
// set (its value, when it is a bus name, is the
// service name; otherwise "org.quarlo.Automation.<pid>"). Object /org/quarlo/Automation,
// interface org.quarlo.Automation.
//
// state() reads what a person would see (windows and their screen, the tray menu's entries) and
// the state behind it (signed in, boxes, their tunnel and sync tasks, child processes) as one
// JSON object. The actions go through the real widgets and menu actions and return at once
// (false: nothing to act on); the test then waits for the state it expects. Nothing secret
// comes out (no token, no password); a password typed through fill() goes in as keystrokes do,
// so the handle is for test sessions only.
class QRLAutomation : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quarlo.Automation")

public:
    static inline const QString PATH = QStringLiteral("/org/quarlo/Automation");

    explicit QRLAutomation(QRLAppController *controller);
    ~QRLAutomation() override;

    // Registers on the session bus when the environment asks for it; null otherwise or when the
    // bus refuses.
    static std::unique_ptr<QRLAutomation> from_environment(QRLAppController *controller);
    QString service_name() const { return m_service; }

public Q_SLOTS:
    QString state() const;
    // Types text into the welcome window's line edit of that object name (its current text is
    // replaced), key by key as a keyboard would.
    bool fill(const QString &field, const QString &text);
    // Clicks the visible button of a shown window (welcome, SSH key, preferences; toolbar items
    // included) whose object name or text is `button`.
    bool press(const QString &button);
    // Triggers the tray menu's entry at the text path, e.g. ["api", "Start"]; false when it is
    // missing or disabled.
    bool trigger(const QStringList &path);
    // Replaces the box's port forwards with these local ports, as the preferences would.
    bool set_tunnels(const QString &box, const QList<int> &ports);
    // Closes the tray menu (a click on the tray icon opens it).
    bool close_menu();
    // Opens the tray menu as a click on its icon does and returns the milliseconds that took, up
    // to the menu shown and painted; -1 when there is no menu. (The benchmarks' menu open time.)
    int open_menu();
    // Opens the submenu of the tray menu's entry with that text (the menu open or not) and
    // returns the microseconds until it is shown and painted, then closes it; -1 when there is
    // no such entry. (The benchmarks' submenu open time: the first includes making its items.)
    int open_submenu(const QString &entry);
    // The number of box entries in the tray menu.
    int menu_box_count() const;
    bool sign_out();

private:
    bool register_on(const QString &service);
    QRLSSHKeyPairWindowController *key_pair_window() const;

    QRLAppController *m_controller;
    QString m_service;
};
