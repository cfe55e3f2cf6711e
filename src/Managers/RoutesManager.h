#pragma once
// The routes of one application: which request domains it answers, its routes in the order
// they were configured, the index file names tried for a directory, the page template of
// documents and the alternative request domains. Go is the dispatch of one request: claim
// the domain, walk the routes, send a file as it is or render a document into the template.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Drivers/URLPathDriver.h"
#include "Interfaces/Interfaces.h"
#include "Managers/AccessGuard.h"
#include "Managers/ErrorPages.h"
#include "Managers/HeldFolders.h"
#include "Managers/LiveReload.h"
#include "Managers/PageStore.h"
#include "Managers/Redirects.h"
#include "Models/KovraModel.h"
#include "Models/RoutesModel.h"
#include "Utils/Value.h"

namespace Managers {

// File names tried, in order, when a path route points at something that is not a file.
extern const Utils::TextList default_indexes;
// The page template of documents when none is configured or the configured one is missing.
extern const std::string default_quirlo_html;
// The request domain templates see when no alternative domain applies.
extern const std::string default_request_domain;

// How deeply routes files may name further routes files; deeper references add nothing, so
// a routes file that names itself cannot recurse without end.
inline constexpr int routes_files_depth_limit = 16;

// Files larger than this are not read at dispatch: their response carries "file", "size" and
// "modified" but no "response", and the HTTP layer sends them from disk in pieces. Reading
// every large file whole for every request would let a few concurrent downloads exhaust the
// memory; below the limit one read is the fastest way to the network.
inline constexpr std::uint64_t file_memory_limit = 64 * 1024;

// A rendered page larger than this answers 500 ("page_size_limit" changes it): includes of
// large files could otherwise build a page of any size in memory.
inline constexpr std::uint64_t default_page_size_limit = 64 * 1024 * 1024;
// Bytes of rendered pages kept for reuse per application ("page_reuse_bytes" changes it; 0
// renders every request afresh).
inline constexpr std::uint64_t default_page_reuse_bytes = 64 * 1024 * 1024;

class RoutesManager : public Interfaces::RoutesInterface {
  public:
    // Adds routes from a route text, a list, JSON text or the path of a JSON file. A route
    // equal to a stored one (IsSame) replaces it in place when `overwrite` is set and is
    // dropped otherwise. `options` is the table of named header sets (may be null).
    void Add(const Utils::Value& inputs, bool overwrite, const Utils::DictionaryPtr& options);

    // The dispatch. Returns the response dictionary and whether this application claimed the
    // request's domain. Only reads the manager; safe for concurrent requests.
    std::pair<Utils::DictionaryPtr, bool> Go(
        const Interfaces::RequestModelInterface& request_interface,
        const Utils::DictionaryPtr& settings, const Utils::TextList& paths) override;
    // A page copies the attributes into its own variables; nothing here writes to them.
    bool ReadsSettingsOnly() const override { return true; }

    // The file `subpath` names: as it stands, else (when `roots` is given, empty counts)
    // resolved through the given roots and the path driver's own. Returns the path and
    // whether a regular file exists there.
    std::pair<std::string, bool> GetOwnFullPath(const std::string& subpath,
                                                const Utils::TextList* roots) const;

    // Fills {variable} and {{translation}} placeholders of a template from `inputs` (a
    // dictionary or a list of dictionaries). Unknown variables stay as written; a
    // translation without a sentence shows its key.
    std::string StringVariables(std::string_view _string, const Utils::Value& inputs) const;

    Models::KovraModel kovra;
    Utils::TextList domains;
    // `domains` as compact JSON, for the trace line of every request; worked out with them.
    std::string traced_domains;
    std::vector<Models::RoutesModel> routes;
    Utils::TextList indexes;
    std::string quirlo_html_file;
    // Request-domain name -> the domain suffix that selects it; absent when not configured.
    std::optional<std::map<std::string, std::string>> alternative_domains;
    // "follow_symlinks_outside": a symbolic link below a route's folder is followed wherever
    // it leads. Off by default: only links that stay below the folder are followed.
    bool follow_symlinks_outside = false;
    // "serve_dotfiles": path segments that begin with "." are served. Off by default: such
    // a path answers 404, except below /.well-known/.
    bool serve_dotfiles = false;
    // The bound of a rendered page, in bytes.
    std::uint64_t page_size_limit = default_page_size_limit;
    // Pages kept for reuse; null when reuse is off.
    std::shared_ptr<PageStore> page_store;
    // "redirects": tried before the routes; the first that matches answers.
    Redirects redirects;
    // "error_pages": the document shown for an error status that has no body of its own.
    ErrorPages error_pages;
    // "clean_urls": a path without an extension that finds no file is tried with ".md",
    // then ".html".
    bool clean_urls = false;
    // Mistakes found in the settings while the manager was built, one sentence each; the
    // applications manager reports them under the application's name.
    Utils::TextList problems;
    // "live_reload": the watcher that tells open pages to reload; null when the setting is
    // off (the default), and then pages carry no script and nothing is watched.
    std::shared_ptr<LiveReload> live_reload;
    // Who may have the answers of routes that name permissions (users from "users"); null
    // when no route names any.
    std::shared_ptr<AccessGuard> access;
    // Route folders known to be missing or held open while nothing on the way to them
    // changes: a file lookup skips roots that cannot hold the name.
    std::shared_ptr<HeldFolders> held_folders =
        std::make_shared<HeldFolders>(Utils::FileWatch::Shared());

  private:
    // Names this manager in what each thread keeps of its lookups (an address may be used
    // again by a later manager).
    const std::uint64_t plan_id_ = NextPlanId();
    static std::uint64_t NextPlanId();

    struct Lookup;
    struct Step;
    struct Walk;
    // `slash_needed`: the request's path does not end with a separator, so a folder's index
    // is answered with a redirect to the folder's address with its slash.
    Lookup find_file(const std::string& folder, const std::string& relative,
                     const Utils::TextList& paths, bool slash_needed) const;
    void evaluate(Step& step, const Utils::TextList& paths) const;
    void combine(Step& step, Walk& walk) const;
    size_t first_deciding(std::vector<Step>& steps, const Utils::TextList& paths) const;
    // The access rules of the matching routes: false when the request may not go on, its
    // refusal (or the mark to check its password on the work pool) then in the response.
    bool admit(const std::vector<Step>& steps,
               const Interfaces::RequestModelInterface& request_interface,
               const Utils::DictionaryPtr& settings, Walk& walk) const;
    // False when the answer has no body of its own (nothing found, or the file could not
    // be read), which an error page may then give it.
    bool answer_with_found(Walk& walk, const Utils::DictionaryPtr& settings,
                           const Utils::TextList& paths, const std::string& domain) const;
    void add(const Utils::Value& inputs, bool overwrite, const Utils::DictionaryPtr& options,
             int depth);
    void add_route(Models::RoutesModel route, bool overwrite);
    bool file_branch(Utils::Dictionary& response, const std::string& full_path,
                     Drivers::FileHandle file, const Drivers::FileContent& info) const;
    // For a text file found below a route's folder: "sidecar", a function that opens the
    // file's name with a suffix (".br", ".gz", ...) below the same folder by the same rules,
    // giving the descriptor or -1, for the HTTP layer to send a precompressed copy.
    void add_sidecar_opener(Utils::Dictionary& response, const Lookup& lookup) const;
    // What the document branch needs of one request: the document as the lookup opened it
    // and what the page is filled with.
    struct DocumentWork {
        Drivers::FileHandle file;
        Drivers::FileContent info;
        std::string full_path;
        Utils::Dictionary variables;
        Utils::DictionaryPtr settings;
        Utils::TextList paths;
        std::string domain;
        // The protected routes the page was let through (empty when open): a page kept for
        // reuse is found only by requests let through the same ones.
        std::string access_scope;
        // The page store's quick key of the page, once worked out.
        std::string quick;
        // The lookup that found the document read the watch, after the request came: every
        // change written before the request is counted, and the page store's check needs no
        // read of its own.
        bool watch_read = false;
    };
    // The status the document's answer takes: 200, or 500 for a page past its bound.
    int document_branch(Utils::Dictionary& response, DocumentWork& work) const;
    void finish_document(Utils::Dictionary& response, DocumentWork& work) const;
    // Gives the answer, whose status is `code`, the application's page for that status, if
    // it has one: on the work pool when `may_defer` and rendering is deferred, else at once.
    // A page that is missing or cannot be made leaves the answer as it was.
    void answer_error_page(Utils::Dictionary& response, int code,
                           const Utils::DictionaryPtr& settings, const Utils::TextList& paths,
                           const std::string& domain, bool may_defer) const;
    void finish_error_page(Utils::Dictionary& response, DocumentWork& work) const;
    // A file found as GetOwnFullPath finds it, opened: `path` and `found` as it returns them;
    // `file` and `info` hold the file when it is a regular one.
    struct OwnFile {
        std::string path;
        bool found = false;
        Drivers::FileHandle file;
        Drivers::FileContent info;
        // Every path opened on the way, in order; `traced` is false when the way was not
        // followed path by path, so that they are not known.
        std::vector<std::string> tried;
        bool traced = true;
    };
    OwnFile open_own_file(const std::string& subpath, const Utils::TextList& roots) const;
    std::string request_domain(const std::string& domain) const;
    // Answers the live-reload stream's address: watches the route folders (resolved as a
    // lookup resolves them) and leaves the stream to be opened and handed to the watcher.
    void answer_live_reload(Utils::Dictionary& response, const Utils::TextList& paths) const;
    // The page template: the configured one, else the default one (`tried` holds both ways).
    OwnFile find_template(const Utils::TextList& paths) const;
    // Answers with `stored`, its bytes shared: 200.
    int serve_page(Utils::Dictionary& response, DocumentWork& work,
                   const std::shared_ptr<const PageStore::Page>& stored) const;
    // The stored page found by the quick key (worked out into `work` once), current as the
    // watch knows it; null when none.
    std::shared_ptr<const PageStore::Page> find_quick(DocumentWork& work,
                                                      const std::string& version,
                                                      const std::string& domain_name) const;
    // Answers with the stored page found so, reading no file: false when there is none.
    bool answer_stored(Utils::Dictionary& response, DocumentWork& work) const;
    // The inputs of a page known without reading a file, as PageStore's quick key.
    std::string quick_key(const DocumentWork& work, const std::string& version,
                          const std::string& domain_name) const;
    // Stamps of the folders of every file a page was made from (the document, the template
    // and the paths tried before it, every path the rendering asked about), taken and then
    // proved current by reading them all again; null when they cannot be taken or a file
    // changed meanwhile.
    std::shared_ptr<const Utils::PathStamps> stamp_page(
        const DocumentWork& work, const std::vector<std::string>& template_tried,
        const std::string& document, const std::string& page,
        const std::vector<Modules::Quirlo::FileObservation>& observations) const;
};

// Builds the routes manager of one application from its configuration entry `inputs`: every
// setting is looked up with the entry first, then the settings.
std::unique_ptr<RoutesManager> NewRoutesManager(const Models::KovraModel& kovra,
                                                const Utils::Value& inputs);

}  // namespace Managers
