#pragma once
// The component builder: writes element trees as HTML and offers the components that build
// recurring trees (image, licence badges, main menu).
//
// An item is a list of up to three values: name, attributes, children. A plain list in the
// children place is one item; several children stand in an Utils::ItemList.

#include <map>
#include <memory>
#include <string>

#include "ComponentsBox/LicensesComponent.h"
#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Application {

class Components : public Interfaces::ComponentsInterface {
  public:
    // The three parts of one item; null where absent.
    struct Item {
        std::string name;
        Utils::Value attributes;
        Utils::Value children;
    };

    explicit Components(Models::KovraModel kovra);
    // The component functions capture this object.
    Components(const Components&) = delete;
    Components& operator=(const Components&) = delete;

    // The HTML of every item in order, nothing between them. Names and texts are written
    // as they stand (trees come from the system and the site's configuration, never from a
    // request); attributes go through the attribute builder. Thread-safe.
    std::string Set(const Utils::ItemList& items) override;
    // Name (a text, else empty), attributes and children of one item; an item that is not a
    // list has the empty name and nothing else.
    static Item GetItem(const Utils::Value& item);
    // A span.image placeholder that the page's script fills from data-sources.
    Utils::ListPtr Image(const Utils::Value& inputs) override;
    // nav.main-menu > ul > one li per entry. An entry is a list (link, target, name, text),
    // null, or any other value standing for the link itself.
    Utils::ListPtr CreateMainMenu(const Utils::List& items) override;
    Utils::ListPtr LicensesBuild(const Utils::List& licenses) override;

    Models::KovraModel kovra;
    const Utils::TextList autoclosed{"img", "hr", "br"};
    // Component name -> function of the item's arguments; its result is an item (written),
    // a text (appended) or anything else (nothing).
    std::map<std::string, Utils::Function, std::less<>> items;
    std::unique_ptr<ComponentsBox::LicensesComponent> Licenses;

  private:
    void write(const Utils::List& items, std::string& html, int depth);
    void write_item(const Utils::Value& item, std::string& html, int depth);
};

std::unique_ptr<Components> NewComponents(Models::KovraModel kovra);

}  // namespace Application
