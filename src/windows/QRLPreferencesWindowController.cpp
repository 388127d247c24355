#include "QRLPreferencesWindowController.h"

#include "QRLAccountPreferencesViewController.h"
#include "QRLFileSyncPreferencesViewController.h"
#include "QRLGeneralPreferencesViewController.h"
#include "QRLImages.h"
#include "QRLSSHKeysPreferencesViewController.h"
#include "QRLTunnelingPreferencesViewController.h"
#include "QRLWindows.h"
#include "ui_PreferencesWindow.h"

#include <QActionGroup>
#include <QLayout>
#include <QMainWindow>
#include <QToolBar>

namespace {

template <typename Pane> Pane *pane_of(std::unique_ptr<Pane> &slot)
{
    if (!slot)
        slot = std::make_unique<Pane>();
    return slot.get();
}

// Every pane is at least this wide (the General and Account panes ask for it), so that switching
// panes changes only the window's height.
constexpr int PANE_WIDTH = 560;

// The size a pane asks for: its layout's size hint, or the size it was given when it has none.
QSize pane_size(QWidget *view)
{
    QSize size = view->sizeHint();
    if (!size.isValid())
        size = view->size();
    return size.expandedTo(view->minimumSizeHint()).expandedTo(view->minimumSize());
}

} // namespace

QRLPreferencesWindowController::QRLPreferencesWindowController(QObject *parent)
    : QObject(parent), _ui(std::make_unique<Ui::PreferencesWindow>()), _window(new QMainWindow)
{
    _ui->setupUi(_window);
    _empty_view = _ui->emptyView;

    // One pane at a time: the items are exclusive, and choosing the shown one again is harmless.
    auto *items = new QActionGroup(_window);
    items->setExclusive(true);
    const struct
    {
        QAction *item;
        const char *image;
        void (QRLPreferencesWindowController::*show)();
    } toolbar_items[] = {
        {_ui->generalPreferencesAction, "preferences-general",
         &QRLPreferencesWindowController::show_general_preferences_view},
        {_ui->accountPreferencesAction, "preferences-account",
         &QRLPreferencesWindowController::show_account_preferences_view},
        {_ui->sshKeysPreferencesAction, "preferences-ssh-keys",
         &QRLPreferencesWindowController::show_ssh_keys_preferences_view},
        {_ui->tunnelingPreferencesAction, "preferences-port-forwarding",
         &QRLPreferencesWindowController::show_tunneling_preferences_view},
        {_ui->fileSyncPreferencesAction, "preferences-file-sync",
         &QRLPreferencesWindowController::show_file_sync_preferences_view},
    };
    for (const auto &entry : toolbar_items) {
        items->addAction(entry.item);
        entry.item->setIcon(QRLImages::named(QString::fromLatin1(entry.image)));
        connect(entry.item, &QAction::triggered, this, entry.show);
    }
    // The toolbar is the window's navigation, not something to hide.
    _ui->toolbar->toggleViewAction()->setVisible(false);
}

QRLPreferencesWindowController::~QRLPreferencesWindowController()
{
    if (_empty_view && !_empty_view->parentWidget())
        delete _empty_view;
    if (_window) {
        _window->hide();
        // The controller may be dropped while one of the window's own controls is handling an
        // event; the window (with the pane shown in it) goes once that is over.
        _window->deleteLater();
    }
}

QToolBar *QRLPreferencesWindowController::toolbar() const
{
    return _ui->toolbar;
}

QWidget *QRLPreferencesWindowController::content_view() const
{
    return _window ? _window->centralWidget() : nullptr;
}

QAction *QRLPreferencesWindowController::toolbar_item(const QString &identifier) const
{
    for (QAction *item : _ui->toolbar->actions())
        if (item->property("identifier").toString() == identifier)
            return item;
    return nullptr;
}

QString QRLPreferencesWindowController::selected_toolbar_item_identifier() const
{
    for (QAction *item : _ui->toolbar->actions())
        if (item->isChecked())
            return item->property("identifier").toString();
    return {};
}

void QRLPreferencesWindowController::show_window()
{
    QRLWindows::show_loaded_once(_window, _window_loaded, [this] { window_did_load(); });
}

void QRLPreferencesWindowController::close()
{
    if (_window)
        _window->close();
}

void QRLPreferencesWindowController::window_did_load()
{
    show_general_preferences_view();
}

void QRLPreferencesWindowController::show_general_preferences_view()
{
    show_view_controller(pane_of(_general), _ui->generalPreferencesAction);
}

void QRLPreferencesWindowController::show_account_preferences_view()
{
    show_view_controller(pane_of(_account), _ui->accountPreferencesAction);
}

void QRLPreferencesWindowController::show_ssh_keys_preferences_view()
{
    show_view_controller(pane_of(_ssh_keys), _ui->sshKeysPreferencesAction);
}

void QRLPreferencesWindowController::show_tunneling_preferences_view()
{
    show_view_controller(pane_of(_tunneling), _ui->tunnelingPreferencesAction);
}

void QRLPreferencesWindowController::show_file_sync_preferences_view()
{
    show_view_controller(pane_of(_file_sync), _ui->fileSyncPreferencesAction);
}

void QRLPreferencesWindowController::show_view_controller(QRLViewController *pane, QAction *item)
{
    QWidget *view = pane->view();
    if (!_window || !view)
        return;
    // The toolbar shows the pane, also when it was chosen by code.
    item->setChecked(true);
    _window->setWindowTitle(pane->title());

    // The views of the panes stay with their controllers while another pane is shown.
    QWidget *previous = _window->takeCentralWidget();
    if (previous && previous != _empty_view)
        previous->hide();

    // While the window takes its new size it shows the empty view, held at the pane's size so
    // that the window's size is the pane's plus the toolbar. Only the size changes: the
    // window's top-left corner stays where it was, the bottom and right edges move.
    const QSize size = pane_size(view);
    _empty_view->setFixedSize(qMax(size.width(), PANE_WIDTH), size.height());
    _window->setCentralWidget(_empty_view);
    _empty_view->show();
    _window->layout()->activate();
    _window->resize(_window->sizeHint());

    _window->takeCentralWidget();
    _empty_view->hide();
    _window->setCentralWidget(view);
    view->show();
}
