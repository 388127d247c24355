#pragma once

#include "QRLViewController.h"

// Placeholder pane: an empty view with its title, until the pane itself is built.
class QRLSSHKeysPreferencesViewController : public QRLViewController
{
public:
    explicit QRLSSHKeysPreferencesViewController(QObject *parent = nullptr);

protected:
    QWidget *load_view() override;
};
