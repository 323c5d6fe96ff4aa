// The update card of the setup window. The updater provides its content;
// until it does, a placeholder row shows the running version.
#pragma once

#include <memory>
#include <string>

class QWidget;

namespace companion::setup {

class UpdateCard {
public:
    virtual ~UpdateCard() = default;
    // The card's content, a child of `parent`; the window draws the card
    // around it.
    virtual QWidget* makeContent(QWidget* parent) = 0;
};

// The version row without update controls ("?" for an unknown version).
std::unique_ptr<UpdateCard> makePlaceholderUpdateCard(std::string version);

}  // namespace companion::setup
