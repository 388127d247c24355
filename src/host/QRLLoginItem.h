#pragma once

#include <QString>

class QRLLoginItemList;

// Starts the application when the user logs in. The operations are silent on failure.
//
// A program run from a build tree (the demo runs one) never registers itself: the user's
// session would go on starting a developer's build, against whatever service it was built for,
// long after the build is gone. At start the app also takes out its own login item when that
// starts another program that is gone (a removed package cannot reach the users' homes), or,
// when this program is an installed one, any other program (a build the demo once registered).
class QRLLoginItem
{
public:
    // Appends the application to the session's login items (not searched first).
    static void add_app_to_login_items();
    // Removes every login item whose target is exactly the application's path.
    static void remove_app_from_login_items();

    // What the app does at start and at each sign-in while "start at login" is on: adds itself
    // unless it runs from a build tree.
    static void add_app_at_sign_in();
    // At start: the app's own item, when it starts a program that is gone or (unless this one
    // runs from a build tree) another program, is removed.
    static void remove_stale_login_item();

    // The same against a given list and program (tests, other platforms).
    static void add_at_sign_in(QRLLoginItemList &list, const QString &program);
    static void remove_stale(QRLLoginItemList &list, const QString &program);
    // A build tree: the folder above the program's own holds CMake's cache.
    static bool runs_from_build_tree(const QString &program);
};

// The platform's list of login items; one implementation per platform.
class QRLLoginItemList
{
public:
    virtual ~QRLLoginItemList() = default;
    virtual void add(const QString &application_path) = 0;
    virtual void remove(const QString &application_path) = 0;
    // The program the app's own item starts; a null string without one (or unreadable).
    virtual QString own_target() const = 0;
    // Takes out the app's own item, whatever it starts.
    virtual void remove_own() = 0;

    // The list of this platform.
    static QRLLoginItemList &platform();
};
