#include "QRLLicensesWindowController.h"

#include "QRLPaths.h"
#include "QRLWindows.h"
#include "ui_LicensesWindow.h"

#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>

QRLLicensesWindowController::QRLLicensesWindowController(QString license_path, QObject *parent)
    : QObject(parent),
      _license_path(license_path.isEmpty() ? QRLPaths::resource(QStringLiteral("LICENSE"))
                                           : std::move(license_path)),
      _ui(std::make_unique<Ui::LicensesWindow>()), _window(new QWidget)
{
    _ui->setupUi(_window);
    _ui->textView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

QRLLicensesWindowController::~QRLLicensesWindowController()
{
    if (_window) {
        _window->hide();
        _window->deleteLater();
    }
}

QPlainTextEdit *QRLLicensesWindowController::text_view() const
{
    return _ui->textView;
}

QString QRLLicensesWindowController::unreadable_message(const QString &path)
{
    return QStringLiteral("The licence texts could not be read from %1.").arg(path);
}

void QRLLicensesWindowController::show_window()
{
    QRLWindows::show_loaded_once(_window, _window_loaded, [this] { window_did_load(); });
}

void QRLLicensesWindowController::close()
{
    if (_window)
        _window->close();
}

void QRLLicensesWindowController::window_did_load()
{
    QFile file(_license_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        _ui->textView->setPlainText(unreadable_message(_license_path));
        return;
    }
    _ui->textView->setPlainText(QString::fromUtf8(file.readAll()));
}
