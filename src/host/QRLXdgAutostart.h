#pragma once

#include "QRLLoginItem.h"

// Login items on freedesktop systems: .desktop entries in $XDG_CONFIG_HOME/autostart.
class QRLXdgAutostart : public QRLLoginItemList
{
public:
    // The autostart folder; defaults to $XDG_CONFIG_HOME/autostart.
    explicit QRLXdgAutostart(QString directory = {});

    void add(const QString &application_path) override;
    void remove(const QString &application_path) override;
    QString own_target() const override;
    void remove_own() override;

    QString entry_path() const;
    // The program an entry's Exec line starts (first word, desktop-entry quoting undone),
    // or a null string when the entry cannot be read.
    static QString exec_target(const QString &entry_file);

private:
    QString m_directory;
};
