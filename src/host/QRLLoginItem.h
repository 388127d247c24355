#pragma once

#include <QString>

// Starts the application when the user logs in. Both operations are silent on failure.
class QRLLoginItem
{
public:
    // Appends the application to the session's login items (not searched first).
    static void add_app_to_login_items();
    // Removes every login item whose target is exactly the application's path.
    static void remove_app_from_login_items();
};

// The platform's list of login items; one implementation per platform.
class QRLLoginItemList
{
public:
    virtual ~QRLLoginItemList() = default;
    virtual void add(const QString &application_path) = 0;
    virtual void remove(const QString &application_path) = 0;

    // The list of this platform.
    static QRLLoginItemList &platform();
};
