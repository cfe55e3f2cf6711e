/*
 * Writes element trees as HTML and builds some of the trees it writes. Set hands the top items to
 * write, and write_item does the rest, calling itself for nested children. An item whose name is
 * registered in the items map is not written as a tag: its function is called with the item's
 * attributes as arguments, and the result is written in its place. Image and CreateMainMenu only
 * build trees, so their output still has to pass through the writer.
 */
#include "Application/Components.h"

#include <algorithm>
#include <utility>

#include "Application/Attributes.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Application {

namespace {

using Utils::List;
using Utils::ListPtr;
using Utils::Value;

// Trees come from configuration too; nesting deeper than this is left unwritten so that a
// hostile file cannot exhaust the stack. The system's own trees are a handful of levels.
constexpr int kMaxTreeDepth = 64;

// The list has all three places even when some are null, because GetItem tells the parts apart by
// position alone.
ListPtr MakeItem(std::string name, Value attributes, Value children) {
    return std::make_shared<List>(
        List{Value(std::move(name)), std::move(attributes), std::move(children)});
}

// Several children need this wrapper: the writer takes a plain list as one item and would read its
// first element as a tag name.
Value Items(List items) { return Value(Utils::ItemList{std::make_shared<List>(std::move(items))}); }

}  // namespace

Components::Components(Models::KovraModel kovra)
    : kovra(kovra), Licenses(ComponentsBox::NewLicensesComponent(kovra)) {
    // Image takes a single value, so further arguments are dropped here; the other two functions
    // receive the whole list.
    items["image"] = Utils::Function{[this](const List& arguments) -> Value {
        return Image(arguments.empty() ? Value() : arguments.front());
    }};
    items["licenses"] = Utils::Function{
        [this](const List& arguments) -> Value { return LicensesBuild(arguments); }};
    items["main_menu"] = Utils::Function{
        [this](const List& arguments) -> Value { return CreateMainMenu(arguments); }};
}

std::unique_ptr<Components> NewComponents(Models::KovraModel kovra) {
    return std::make_unique<Components>(kovra);
}

// Missing places stay null and elements after the third are ignored.
Components::Item Components::GetItem(const Value& item) {
    Item parts;
    const ListPtr* list = item.As<ListPtr>();
    if (!list) return parts;
    const List& elements = **list;
    if (!elements.empty()) parts.name = Utils::Get<std::string>(elements[0]);
    if (elements.size() > 1) parts.attributes = elements[1];
    if (elements.size() > 2) parts.children = elements[2];
    return parts;
}

std::string Components::Set(const Utils::ItemList& items) {
    std::string html;
    if (items.items) write(*items.items, html, 0);
    return html;
}

void Components::write(const List& items, std::string& html, int depth) {
    if (depth > kMaxTreeDepth) return;
    for (const Value& item : items) write_item(item, html, depth);
}

// Checks the depth itself, since a single child item and a component's result arrive here without
// passing through write.
void Components::write_item(const Value& item, std::string& html, int depth) {
    if (depth > kMaxTreeDepth) return;
    Item parts = GetItem(item);

    auto component = items.find(parts.name);
    // "built" marks a tree that already is the component's output, so the name is then an
    // ordinary tag name.
    if (component != items.end() &&
        (parts.attributes.IsNull() ||
         !Utils::GetDictionary(parts.attributes, false)->contains("built"))) {
        // A list in the attributes place is spread into separate arguments; anything else is one
        // argument. An item with null attributes therefore calls its function with one null
        // argument, not with an empty list.
        List arguments;
        if (const ListPtr* list = parts.attributes.As<ListPtr>()) {
            arguments = **list;
        } else {
            arguments.push_back(parts.attributes);
        }
        Value result = component->second.call(arguments);
        if (result.Is<ListPtr>()) {
            // The result may itself name a component. Counting it as one level deeper ends a
            // component that keeps returning its own name.
            write_item(result, html, depth + 1);
        } else if (const std::string* text = result.As<std::string>()) {
            html += *text;
        }
        return;
    }

    html += '<';
    html += parts.name;
    if (kovra.Attributes) html += kovra.Attributes->Create(parts.attributes, nullptr, "build");
    // Children given to one of these elements are not written.
    if (std::find(autoclosed.begin(), autoclosed.end(), parts.name) != autoclosed.end()) {
        html += " />";
        return;
    }
    html += '>';
    if (parts.children.Is<ListPtr>()) {
        write_item(parts.children, html, depth + 1);
    } else if (const Utils::ItemList* children = parts.children.As<Utils::ItemList>()) {
        if (children->items) write(*children->items, html, depth + 1);
    } else if (!parts.children.IsNull()) {
        html += Utils::ToString(parts.children);
    }
    html += "</";
    html += parts.name;
    html += '>';
}

ListPtr Components::Image(const Value& inputs) {
    Value source = inputs;
    // A bare text list is taken as the sources, so the steps below deal with one shape of input.
    if (const Utils::TextList* sources = inputs.As<Utils::TextList>()) {
        source = Utils::MakeDictionary({{"sources", *sources}});
    }
    // A fresh dictionary: the caller's attributes are never changed.
    Utils::DictionaryPtr copy = Utils::GetDictionary(source, false);
    // Shares its dictionary with copy, so the removal below shows here too. Sources and classes
    // must be read before it.
    Value copy_value(copy);

    Utils::TextList sources = Utils::GetStrings(Utils::GetValue<Value>(
        Utils::TextList{"images", "sources", "image", "source", "src"}, copy_value));
    Value classes = Utils::GetValue<Value>(Utils::TextList{"class", "classes"}, copy_value);
    AttributesRemove(*copy, {"class", "classes", "status", "data_status", "data_i", "data_sources",
                             "images", "sources", "image", "source", "src"});

    // These four keys were all removed from the copy above, so the caller's values cannot clash
    // with them in the merge. Classes "wide image" give "image wide", as a repeated name keeps its
    // first place.
    Value own = Utils::MakeDictionary({{"class", JoinClasses({Value("image"), classes})},
                                       {"data_status", "unloaded"},
                                       {"data_sources", std::move(sources)},
                                       {"data_i", 0}});
    Value merged(Utils::GetDictionary(Utils::MakeList({copy_value, own}), true));
    return MakeItem("span", merged,
                    Items({Value(MakeItem("img", nullptr, nullptr)),
                           Value(MakeItem("span", nullptr, nullptr))}));
}

ListPtr Components::CreateMainMenu(const List& items) {
    List entries;
    for (const Value& entry : items) {
        Value link_attributes;
        std::string name;
        std::string title;
        if (entry.Is<ListPtr>()) {
            // Entries are read by position: link, target, name, text. One that holds only /about
            // gets the target _self and an empty name, hence no data_i18n keys.
            std::string link = Utils::Get<std::string>(Utils::GetArgument<std::string>(entry, 0));
            std::string target = Utils::Get<std::string>(
                Utils::GetArgument<std::string>(entry, 1, Utils::GetPointer("_self")));
            name = Utils::Get<std::string>(Utils::GetArgument<std::string>(entry, 2));
            std::string text = Utils::Get<std::string>(Utils::GetArgument<std::string>(entry, 3));
            // The visible text is the translation of the entry's text or of its name; with
            // neither translated it is the entry's text as written.
            title =
                kovra.I18N ? kovra.I18N->Get(Utils::MakeList({text, name}), nullptr, name) : text;
            Utils::Dictionary attributes{{"href", link}, {"target", target}};
            if (!name.empty()) {
                attributes["data_i18n"] = name;
                attributes["data_i18n_without"] = true;
            }
            // With a name, the title is written even when it is empty.
            if (!title.empty() || !name.empty()) attributes["title"] = title;
            link_attributes = Utils::MakeDictionary(std::move(attributes));
        } else if (!entry.IsNull()) {
            // Any other value becomes the href as it is. A null entry skips this, and its link is
            // written without attributes.
            link_attributes = Utils::MakeDictionary({{"href", entry}});
        }
        // An entry that is not a list has an empty name here. The attribute is still written, with
        // an empty value, because the attribute builder leaves out null values but not empty
        // texts.
        ListPtr icon = MakeItem("span", Utils::MakeDictionary({{"data_icon", name}}), "");
        ListPtr label = MakeItem("span", Utils::MakeDictionary({{"data_i18n", name}}), title);
        ListPtr link = MakeItem("a", link_attributes, Items({Value(icon), Value(label)}));
        entries.emplace_back(MakeItem("li", nullptr, Items({Value(link)})));
    }
    return MakeItem("nav", Utils::MakeDictionary({{"class", "main-menu"}}),
                    Items({Value(MakeItem("ul", nullptr, Items(std::move(entries))))}));
}

ListPtr Components::LicensesBuild(const List& licenses) { return Licenses->Build(licenses); }

}  // namespace Application
