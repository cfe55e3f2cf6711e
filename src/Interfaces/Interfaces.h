#pragma once
// The slot types of the framework record and the two interfaces the web-serving
// managers pass between themselves. Types only.

#include <functional>
#include <string>
#include <utility>

#include "Utils/Value.h"

namespace Interfaces {

using Utils::DictionaryPtr;
using Utils::ItemList;
using Utils::List;
using Utils::ListPtr;
using Utils::TextList;
using Utils::Value;

// Any object may sit in the HTTP servers slot.
class HTTPServersInterfaces {
  public:
    virtual ~HTTPServersInterfaces() = default;
};

class RequestModelInterface {
  public:
    virtual ~RequestModelInterface() = default;
    virtual std::string ToJSON(const std::string& text) const = 0;
    virtual Utils::Dictionary ToJSONItem(const std::string& text) const = 0;
    // What dispatch reads of a request.
    virtual const std::string& GetDomain() const = 0;
    virtual const std::string& GetMethod() const = 0;
    virtual const std::string& GetURL() const = 0;
    virtual int GetPort() const = 0;
    // The credentials the request carries (the Authorization value) and the client's
    // address; empty where a request model knows none.
    virtual const std::string& GetAuthorization() const { return Empty(); }
    virtual const std::string& GetPeer() const { return Empty(); }
    // False when the client takes no content coding (no Accept-Encoding): dispatch then
    // prepares nothing for compressed answers. True where a request model cannot tell.
    virtual bool TakesCodings() const { return true; }

  private:
    static const std::string& Empty() {
        static const std::string empty;
        return empty;
    }
};

class ApplicationsInterface {
  public:
    virtual ~ApplicationsInterface() = default;
    // The response dictionary (ok, code, mime, response, options).
    virtual DictionaryPtr Go(const RequestModelInterface& request) = 0;
};

class AttributesInterface {
  public:
    virtual ~AttributesInterface() = default;
    virtual std::string Create(const Value& attributes, const Value& included,
                               const Value& excluded) = 0;
};

class RoutesInterface {
  public:
    virtual ~RoutesInterface() = default;
    // The response dictionary and whether this routes manager claimed the request.
    virtual std::pair<DictionaryPtr, bool> Go(const RequestModelInterface& request_interface,
                                              const DictionaryPtr& settings,
                                              const TextList& paths) = 0;
    // Whether Go only reads `settings` and keeps nothing of them: such a routes manager is
    // handed the application's attributes themselves (fixed after start-up) instead of the
    // copy one that adds to them needs.
    virtual bool ReadsSettingsOnly() const { return false; }
};

class SettingsInterface {
  public:
    virtual ~SettingsInterface() = default;
    virtual Value Get(const Value& keys, const Value& inputs,
                      const Value* _default = nullptr) const = 0;
};

class I18NInterface {
  public:
    virtual ~I18NInterface() = default;
    virtual std::string Get(const Value& texts, const Value& inputs,
                            const std::string& _default = "") const = 0;
    virtual std::string GetRaw(const Value& texts, const std::string& _default = "") const = 0;
};

class ComponentsInterface {
  public:
    virtual ~ComponentsInterface() = default;
    virtual ListPtr CreateMainMenu(const List& items) = 0;
    virtual ListPtr Image(const Value& inputs) = 0;
    virtual ListPtr LicensesBuild(const List& licenses) = 0;
    virtual std::string Set(const ItemList& items) = 0;
};

class URLPathInterface {
  public:
    virtual ~URLPathInterface() = default;
    virtual std::string FixPath(const std::string& path) const = 0;
    // `roots` (may be null) are tried before the driver's own roots.
    virtual std::string GetAbsolutePath(const std::string& path,
                                        const TextList* roots = nullptr) const = 0;
    virtual std::string GetSlash() const = 0;
    virtual Utils::Bytes LoadBinaryFile(const std::string& path) const = 0;
    virtual std::string LoadFile(const std::string& path) const = 0;
    virtual void LoadJSON(const Value& inputs, const std::function<void(const Value&)>& callback,
                          bool only_dictionaries) const = 0;
};

}  // namespace Interfaces
