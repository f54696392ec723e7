#pragma once

// How the import reaches another launcher (InstanceSource) and, for the
// launchers that keep one folder per instance, that folder structure
// (InstanceLayout) with the generic source over it (DirectorySource).
// Sources and layouts are immutable; every call reads the file system afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "installation/import/common.hpp"
#include "installation/import/kind.hpp"
#include "platform/error.hpp"

namespace wrenfold::installation::import::source {

using common::ExternalInstance;
using common::Imported;
using kind::LauncherKind;
using model::Installation;
namespace fs = std::filesystem;

// A launcher as the import commands see it.
class InstanceSource {
  public:
    virtual ~InstanceSource() = default;

    // Candidate roots below the data folders, in search order.
    virtual std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const = 0;
    virtual bool has_instances(const fs::path& root) const = 0;
    // The root that a folder the user picked stands for.
    virtual std::optional<fs::path> normalize_root(const fs::path& picked) const = 0;
    // The instances, sorted by name bytes; an instance that cannot be read
    // is there with its `unreadable` reason.
    virtual std::vector<ExternalInstance> list(const fs::path& root) const = 0;
    // The length of list(), saturated.
    virtual std::uint32_t count(const fs::path& root) const;
    // Throws wrenfold::Error with the failure's text.
    virtual Imported import(const fs::path& root, const std::string& id) const = 0;
    // Whether the launcher is present only in a form this launcher cannot read.
    virtual bool stores_unreadable_format(const std::vector<fs::path>& data_dirs) const;
};

// What a layout reads from one instance folder.
struct ParsedInstance {
    ExternalInstance instance;
    std::vector<fs::path> further_mod_files;  // kept outside the game folder
    std::optional<fs::path> game_dir;
};

// What a layout reads from one instance folder, or why it cannot: a reason
// of common::unreadable.
using ParseResult = std::expected<ParsedInstance, std::string>;

// The folder structure of a launcher with one folder per instance.
class InstanceLayout {
  public:
    virtual ~InstanceLayout() = default;

    virtual std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const = 0;
    virtual fs::path instances_dir(const fs::path& root) const = 0;
    virtual bool is_instance_dir(const fs::path& folder) const = 0;
    // Default: instances_dir(folder) is a directory.
    virtual bool is_root(const fs::path& folder) const;
    // Default: none, so the generic rules of DirectorySource apply.
    virtual std::optional<fs::path> normalize_root(const fs::path& picked) const;
    virtual ParseResult parse(const fs::path& root, const fs::path& folder) const = 0;
    // parse() of a folder extracted from a downloaded archive below `root`.
    // Default: parse(). A layout whose files name other files overrides it to
    // keep those names inside `root`.
    virtual ParseResult parse_extracted(const fs::path& root, const fs::path& folder) const;
    // Default: parse() of each folder, in order.
    virtual std::vector<ParseResult> parse_all(const fs::path& root,
                                               const std::vector<fs::path>& folders) const;
    // Default: common::build_installation of the instance.
    virtual Installation build_installation(const ParsedInstance& parsed) const;
    // Default: nothing.
    virtual void after_import(const Installation& installation, const fs::path& folder) const;
    // Default: false.
    virtual bool stores_unreadable_format(const std::vector<fs::path>& data_dirs) const;

  protected:
    // Each data folder joined with each name, data folder first.
    static std::vector<fs::path> roots_below(const std::vector<fs::path>& data_dirs,
                                             std::initializer_list<std::string_view> names);
};

// An instance that cannot be read: the text names its folder, `reason` is
// why, as the scan lists it (see common::unreadable).
class UnreadableInstance : public Error {
  public:
    // A folder that is not the instance it was named as: Invalid.
    UnreadableInstance(std::string message, std::string reason)
        : Error(std::move(message), ErrorKind::Invalid), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

  private:
    std::string reason_;
};

// Parses `folder`, registers it as an installation and brings its files over.
// Throws UnreadableInstance "Failed to parse instance: {}" or the error of
// common::install.
Imported import_from_dir(const InstanceLayout& layout, const fs::path& root, const fs::path& folder,
                         bool move_files);

// parse() of each folder whose name is valid UTF-8. The others are not read
// (kFolderName, with a warning): an id with replaced bytes would name no
// folder to import.
std::vector<ParseResult> parse_utf8_named(const InstanceLayout& layout, const fs::path& root,
                                          const std::vector<fs::path>& folders);

namespace detail {
// The shared, layout-independent halves of DirectorySource.
std::vector<fs::path> instance_dirs(const InstanceLayout& layout, const fs::path& root);
std::optional<fs::path> normalize_root(const InstanceLayout& layout, const fs::path& picked);
std::vector<ExternalInstance> list(const InstanceLayout& layout, const fs::path& root);
Imported import(const InstanceLayout& layout, const fs::path& root, const std::string& id);
void sort_by_name(std::vector<ExternalInstance>& instances);
std::uint32_t saturated(std::size_t n);
}  // namespace detail

// The source over a layout L.
template <class L>
class DirectorySource final : public InstanceSource {
  public:
    DirectorySource() = default;
    explicit DirectorySource(L layout) : layout_(std::move(layout)) {}

    const L& layout() const { return layout_; }

    // The instance folders of the root, in listing order.
    std::vector<fs::path> instance_dirs(const fs::path& root) const { return detail::instance_dirs(layout_, root); }

    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override {
        return layout_.default_roots(data_dirs);
    }
    bool has_instances(const fs::path& root) const override { return layout_.is_root(root); }
    std::optional<fs::path> normalize_root(const fs::path& picked) const override {
        return detail::normalize_root(layout_, picked);
    }
    std::vector<ExternalInstance> list(const fs::path& root) const override { return detail::list(layout_, root); }
    // Folders only, never parsed; list() holds as many entries, the ones that
    // cannot be read among them.
    std::uint32_t count(const fs::path& root) const override { return detail::saturated(instance_dirs(root).size()); }
    Imported import(const fs::path& root, const std::string& id) const override {
        return detail::import(layout_, root, id);
    }
    bool stores_unreadable_format(const std::vector<fs::path>& data_dirs) const override {
        return layout_.stores_unreadable_format(data_dirs);
    }

  private:
    L layout_;
};

}  // namespace wrenfold::installation::import::source
