/*
 * Shows the text of one file in a window that is built with the controller but filled later: the
 * first show_window runs window_did_load, which reads the file. The window owns its widgets and
 * m_ui only points at them, so text_view is usable only while the window exists.
 */
#include "QRLLicensesWindowController.h"

#include "QRLPaths.h"
#include "QRLWindows.h"
#include "ui_LicensesWindow.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QShortcut>

QRLLicensesWindowController::QRLLicensesWindowController(QString license_path, QObject *parent)
    : QObject(parent),
      m_license_path(license_path.isEmpty() ? QRLPaths::resource(QStringLiteral("LICENSE"))
                                            : std::move(license_path)),
      m_ui(std::make_unique<Ui::LicensesWindow>()), m_window(new QWidget)
{
    m_ui->setupUi(m_window);
    m_ui->textView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A plain window has no Close of its own on every desktop: a button, and Esc as in a dialog.
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, m_window, &QWidget::close);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_window);
    // Esc works wherever the focus is inside the window, the text view included.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, m_window, &QWidget::close);
}

QRLLicensesWindowController::~QRLLicensesWindowController()
{
    // The window has no parent, so it is released here. Deletion waits for the event loop, in case
    // one of the window's own controls is still handling an event.
    if (m_window) {
        m_window->hide();
        m_window->deleteLater();
    }
}

QPlainTextEdit *QRLLicensesWindowController::text_view() const
{
    return m_ui->textView;
}

QString QRLLicensesWindowController::unreadable_message(const QString &path)
{
    return QCoreApplication::translate("QRLLicensesWindowController",
                                       "The licence texts could not be read from %1.")
        .arg(path);
}

void QRLLicensesWindowController::show_window()
{
    QRLWindows::show_loaded_once(m_window, m_window_loaded, [this] { window_did_load(); });
}

void QRLLicensesWindowController::close()
{
    if (m_window)
        m_window->close();
}

void QRLLicensesWindowController::window_did_load()
{
    QFile file(m_license_path);
    // The message takes the place of the text, and since loading happens once, opening the window
    // again does not retry.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        m_ui->textView->setPlainText(unreadable_message(m_license_path));
        return;
    }
    m_ui->textView->setPlainText(QString::fromUtf8(file.readAll()));
}
