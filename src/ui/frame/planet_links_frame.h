#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "core/models.h"

class PlanetLinksFrame;

// The dialog that adds a group link: a name, an address, "添加" and "取消". Modal while open.
class AddLinkWindow : public QWidget {
    Q_OBJECT
public:
    explicit AddLinkWindow(PlanetLinksFrame* bar);
    ~AddLinkWindow() override;

    // Where the dialog goes over a main window of this geometry.
    static QRect geometry_for(const QRect& main_window);

    void _on_add();

    QLineEdit* name_entry;
    QLineEdit* link_entry;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    PlanetLinksFrame* _bar;
};

// The group link bar: pick a saved link (most recently used first), add one, delete one.
class PlanetLinksFrame : public QFrame {
    Q_OBJECT
public:
    explicit PlanetLinksFrame(QWidget* parent);

    // Reads every link again, most recently used first, and shows the first (or the hint).
    void refresh_options();
    void select_option(const QString& name);
    // The link whose name the menu shows; none while it shows the hint.
    std::optional<PlanetLink> selected_link() const;
    QString shown_text() const { return _selected_planet_var; }

    void _on_option_menu(const QString& choice);
    void _on_delete();
    void _open_addlink_window();
    AddLinkWindow* addlink_window() const { return _addlink_window; }

    static const QString hint;

private:
    void _fill_menu();
    // Runs a repository call of a user action; a failure is logged and reported in a box.
    template <class F>
    void _guarded(F&& action);

    std::vector<PlanetLink> _links;
    QString _selected_planet_var;
    QComboBox* _option_menu;
    QPushButton* _add_btn;
    QPushButton* _delete_btn;
    QPointer<AddLinkWindow> _addlink_window;
};
