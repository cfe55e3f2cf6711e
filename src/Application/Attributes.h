#pragma once
// The attribute builder: turns a dictionary of attribute values (or a list of them) into
// the attribute text of an HTML start tag, plus the two small helpers the component builder
// uses for classes and for trimming attribute dictionaries.

#include <functional>
#include <memory>
#include <string>

#include "Interfaces/Interfaces.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Application {

class Attributes : public Interfaces::AttributesInterface {
  public:
    // Called once per attribute that survives the filters: the final name, the value's text,
    // and whether a value is written at all (false only for a bare "disabled"/"readonly").
    using Callback =
        std::function<void(const std::string& name, const std::string& value, bool has_value)>;

    explicit Attributes(Models::KovraModel kovra);

    // " name=\"value\"" for every attribute, each preceded by exactly one space; the empty
    // text when nothing is written. `included` / `excluded` are name lists (null: no
    // restriction) compared with the converted name. A value holding a double quote is
    // written Base64-encoded; nothing else is escaped. Within one dictionary the attributes
    // come in key order; dictionaries of a list in list order. Thread-safe.
    std::string Create(const Utils::Value& attributes, const Utils::Value& included,
                       const Utils::Value& excluded) override;

    // Reduces the name lists to pascal keys and walks the source with process_fixed.
    void process(const Utils::Value& attributes, const Utils::Value& included,
                 const Utils::Value& excluded, const Callback& callback) const;
    // Walks the source with name lists already reduced. A null value gives the bare name for
    // the names in `without_values` and nothing at all for every other name.
    void process_fixed(const Utils::Value& attributes, const Utils::TextList& included,
                       const Utils::TextList& excluded, const Callback& callback) const;

    Models::KovraModel kovra;
    const Utils::TextList without_values{"disabled", "readonly"};
    const Utils::TextList normals{"src",  "class", "title", "id",   "alt",      "target",
                                  "href", "style", "lang",  "type", "name",     "placeholder",
                                  "min",  "max",   "value", "step", "disabled", "readonly"};

  private:
    void walk(const Utils::Value& attributes, const Utils::TextList& included,
              const Utils::TextList& excluded, const Callback& callback, int depth) const;
};

std::unique_ptr<Attributes> NewAttributes(Models::KovraModel kovra);

// The class names of one set: a text split at runs of spaces (empty pieces kept), the
// members of a text list, nothing for anything else.
Utils::TextList GetClasses(const Utils::Value& classes);
// One class text from any number of sets: key-shaped names only, each once at its first
// place, joined by single spaces.
std::string JoinClasses(const Utils::List& sets);
// Deletes every key of `keys` that `attributes` holds (exact comparison, no conversion).
void AttributesRemove(Utils::Dictionary& attributes, const Utils::TextList& keys);

}  // namespace Application
