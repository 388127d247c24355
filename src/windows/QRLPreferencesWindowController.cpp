#include "QRLPreferencesWindowController.h"

#include "QRLAccountPreferencesViewController.h"
#include "QRLApp.h"
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLBoxSelector.h"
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
    : QObject(parent), m_ui(std::make_unique<Ui::PreferencesWindow>()), m_window(new QMainWindow)
{
    m_ui->setupUi(m_window);
    m_empty_view = m_ui->emptyView;

    // One pane at a time: the items are exclusive, and choosing the shown one again is harmless.
    auto *items = new QActionGroup(m_window);
    items->setExclusive(true);
    const struct
    {
        QAction *item;
        const char *image;
        void (QRLPreferencesWindowController::*show)();
    } toolbar_items[] = {
        {m_ui->generalPreferencesAction, "preferences-general",
         &QRLPreferencesWindowController::show_general_preferences_view},
        {m_ui->accountPreferencesAction, "preferences-account",
         &QRLPreferencesWindowController::show_account_preferences_view},
        {m_ui->sshKeysPreferencesAction, "preferences-ssh-keys",
         &QRLPreferencesWindowController::show_ssh_keys_preferences_view},
        {m_ui->tunnelingPreferencesAction, "preferences-port-forwarding",
         &QRLPreferencesWindowController::show_tunneling_preferences_view},
        {m_ui->fileSyncPreferencesAction, "preferences-file-sync",
         &QRLPreferencesWindowController::show_file_sync_preferences_view},
    };
    for (const auto &entry : toolbar_items) {
        items->addAction(entry.item);
        entry.item->setIcon(QRLImages::named(QString::fromLatin1(entry.image)));
        connect(entry.item, &QAction::triggered, this, entry.show);
    }
    // The toolbar is the window's navigation, not something to hide.
    m_ui->toolbar->toggleViewAction()->setVisible(false);
}

QRLPreferencesWindowController::~QRLPreferencesWindowController()
{
    if (m_empty_view && !m_empty_view->parentWidget())
        delete m_empty_view;
    if (m_window) {
        m_window->hide();
        // The controller may be dropped while one of the window's own controls is handling an
        // event; the window (with the pane shown in it) goes once that is over.
        m_window->deleteLater();
    }
}

QToolBar *QRLPreferencesWindowController::toolbar() const
{
    return m_ui->toolbar;
}

QWidget *QRLPreferencesWindowController::content_view() const
{
    return m_window ? m_window->centralWidget() : nullptr;
}

QAction *QRLPreferencesWindowController::toolbar_item(const QString &identifier) const
{
    for (QAction *item : m_ui->toolbar->actions())
        if (item->property("identifier").toString() == identifier)
            return item;
    return nullptr;
}

QString QRLPreferencesWindowController::selected_toolbar_item_identifier() const
{
    for (QAction *item : m_ui->toolbar->actions())
        if (item->isChecked())
            return item->property("identifier").toString();
    return {};
}

void QRLPreferencesWindowController::show_window()
{
    QRLWindows::show_loaded_once(m_window, m_window_loaded, [this] { window_did_load(); });
}

void QRLPreferencesWindowController::close()
{
    if (m_window)
        m_window->close();
}

void QRLPreferencesWindowController::window_did_load()
{
    show_general_preferences_view();
}

void QRLPreferencesWindowController::show_general_preferences_view()
{
    show_view_controller(pane_of(m_general), m_ui->generalPreferencesAction);
}

void QRLPreferencesWindowController::show_account_preferences_view()
{
    show_view_controller(pane_of(m_account), m_ui->accountPreferencesAction);
}

void QRLPreferencesWindowController::show_ssh_keys_preferences_view()
{
    show_view_controller(pane_of(m_ssh_keys), m_ui->sshKeysPreferencesAction);
}

void QRLPreferencesWindowController::show_tunneling_preferences_view()
{
    show_view_controller(pane_of(m_tunneling), m_ui->tunnelingPreferencesAction);
}

void QRLPreferencesWindowController::show_file_sync_preferences_view()
{
    show_view_controller(pane_of(m_file_sync), m_ui->fileSyncPreferencesAction);
}

void QRLPreferencesWindowController::show_file_sync_of(const QString &box_name)
{
    show_window();
    show_file_sync_preferences_view();
    const QRLAppInterface *app = qrl_app();
    if (!m_file_sync || !app || !app->boxes())
        return;
    for (const std::shared_ptr<QRLBox> &box : app->boxes()->boxes())
        if (box->name() == box_name) {
            m_file_sync->box_selector()->select_box(box.get());
            return;
        }
}

void QRLPreferencesWindowController::show_view_controller(QRLViewController *pane, QAction *item)
{
    QWidget *view = pane->view();
    if (!m_window || !view)
        return;
    // The toolbar shows the pane, also when it was chosen by code.
    item->setChecked(true);
    m_window->setWindowTitle(pane->title());

    // The views of the panes stay with their controllers while another pane is shown.
    QWidget *previous = m_window->takeCentralWidget();
    if (previous && previous != m_empty_view)
        previous->hide();

    // While the window takes its new size it shows the empty view, held at the pane's size so
    // that the window's size is the pane's plus the toolbar. Only the size changes: the
    // window's top-left corner stays where it was, the bottom and right edges move.
    const QSize size = pane_size(view);
    m_empty_view->setFixedSize(qMax(size.width(), PANE_WIDTH), size.height());
    m_window->setCentralWidget(m_empty_view);
    m_empty_view->show();
    m_window->layout()->activate();
    m_window->resize(m_window->sizeHint());

    m_window->takeCentralWidget();
    m_empty_view->hide();
    m_window->setCentralWidget(view);
    view->show();
}
