/*
 * Replaces the application's windows and menu with fakes that only write down what is called on
 * them. The factory and the fakes it makes append to one shared list, so a test can check the
 * order of calls across different windows. A test creates the list, keeps its own pointer and
 * hands the factory to the controller.
 */
#pragma once

// For the tests of src/app: an interface factory that records what the controller shows, and a
// session stored in the keychain the way a earlier sign-in leaves it.

#include "QRLAPI.h"
#include "QRLInterfaceFactory.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <memory>

// Every call the controller makes on its windows and menu, as "<what>:<call>" texts.
class QRLRecordingInterfaceFactory : public QRLInterfaceFactory
{
public:
    explicit QRLRecordingInterfaceFactory(std::shared_ptr<QStringList> calls)
        : m_calls(std::move(calls))
    {}

    std::unique_ptr<QRLWindowController> make_welcome_window_controller() override
    {
        return std::make_unique<Window<QRLWindowController>>(m_calls, QStringLiteral("welcome"));
    }
    std::unique_ptr<QRLPreferencesWindow> make_preferences_window_controller() override
    {
        // Creation is recorded for this window only; the other fakes leave their first entry when
        // a method is called.
        m_calls->append(QStringLiteral("preferences:new"));
        return std::make_unique<Preferences>(m_calls, QStringLiteral("preferences"));
    }
    std::unique_ptr<QRLStatusMenu> make_status_menu_controller() override
    {
        return std::make_unique<Menu>(m_calls);
    }
    std::unique_ptr<QRLKeyPairPrompt> make_ssh_key_pair_window_controller() override
    {
        return std::make_unique<Prompt>(m_calls);
    }

private:
    // The interface is a template parameter, so the same show and close recording serves the
    // welcome and the preferences window; the name tells their entries apart.
    template <typename Interface> struct Window : Interface
    {
        Window(std::shared_ptr<QStringList> calls, QString name)
            : calls(std::move(calls)), name(std::move(name))
        {}
        void show_window() override { calls->append(name + QStringLiteral(":show")); }
        void close() override { calls->append(name + QStringLiteral(":close")); }
        std::shared_ptr<QStringList> calls;
        QString name;
    };
    struct Preferences : Window<QRLPreferencesWindow>
    {
        using Window::Window;
        void show_file_sync_of(const QString &box_name) override
        {
            // The box name becomes part of the entry: for a box "b1" it reads
            // "preferences:file_sync:b1".
            calls->append(name + QStringLiteral(":file_sync:") + box_name);
        }
    };
    struct Menu : QRLStatusMenu
    {
        explicit Menu(std::shared_ptr<QStringList> calls) : calls(std::move(calls)) {}
        void setup_menu() override { calls->append(QStringLiteral("menu:setup")); }
        void teardown_menu() override { calls->append(QStringLiteral("menu:teardown")); }
        std::shared_ptr<QStringList> calls;
    };
    // Both prompts end up in one "keypair:" group, told apart by the part after the colon.
    struct Prompt : QRLKeyPairPrompt
    {
        explicit Prompt(std::shared_ptr<QStringList> calls) : calls(std::move(calls)) {}
        void show_generate_keypair_window() override
        {
            calls->append(QStringLiteral("keypair:generate"));
        }
        void show_register_keypair_window() override
        {
            calls->append(QStringLiteral("keypair:register"));
        }
        std::shared_ptr<QStringList> calls;
    };

    // Shared ownership: each fake holds its own reference, so recording stays valid whichever of
    // test, factory and window goes first.
    std::shared_ptr<QStringList> m_calls;
};
