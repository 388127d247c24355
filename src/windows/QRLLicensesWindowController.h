#pragma once

#include "QRLInterfaceFactory.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class LicensesWindow;
}
class QPlainTextEdit;

// The licences window: the text of the LICENSE resource (this application's licence and those
// of the components it uses), read once, when the window is first shown. When the file cannot
// be read the window says so and where it looked.
class QRLLicensesWindowController : public QObject, public QRLWindowController
{
public:
    // license_path: the file to show; by default LICENSE in the resources directory.
    explicit QRLLicensesWindowController(QString license_path = {}, QObject *parent = nullptr);
    ~QRLLicensesWindowController() override;

    void show_window() override;
    void close() override;

    QString license_path() const { return m_license_path; }
    QWidget *window() const { return m_window; }
    QPlainTextEdit *text_view() const;

    // The text shown when the file cannot be read.
    static QString unreadable_message(const QString &path);

private:
    void window_did_load();

    QString m_license_path;
    std::unique_ptr<Ui::LicensesWindow> m_ui;
    QPointer<QWidget> m_window;
    bool m_window_loaded = false;
};
