// What a file the run makes keeps of the drop file: the new drop file, and
// the lock file beside it (see files.hpp).
#include "runtime/files.hpp"

#include <utility>

namespace runtime::files {

error inherit(system::handle file, std::string_view const& name, file_status const& from, std::uint32_t permissions)
{
    if constexpr (can.files_have_owners) {
        if (error e = system::give_owner(file, from.owner, from.group)) {
            system::give_owner(file, static_cast<std::uint32_t>(-1), from.group);
            if (system::may_give_any_owner())
                warn({"cannot give ", name, " the owner of the drop file"}, system::reason(e));
        }
        return system::give_permissions(file, permissions);
    }
    return 0;
}

error unmade(char const* name, system::handle& file, error why)
{
    system::close(std::exchange(file, system::no_handle));
    system::remove(name);
    return why;
}

// Creates `name` as the new drop file, which keeps what the door may rely on
// of the old one, `old`: the door may run as another user than the BBS, and
// finds the file as the BBS left it.
// - Its owner, group and permission bits (see inherit).
// - Its hidden, system and archive attributes, and read-only where the old
//   file steps aside rather than being renamed over (DOS, which gives a file
//   created read-only a handle that writes all the same; Windows renames no
//   file over a read-only one).
// What it cannot give, the file is removed for.
error create_like(char const* name, std::string_view const& shown, drop_file const& old, system::handle& file)
{
    using namespace system::attribute;
    file_status was;
    // The open file is the one read; DOS tells attributes by a file's name
    // alone, and nothing else runs there to put another file at it.
    if (error e = can.tells_files_apart ? system::status_of(old.handle(), was) : system::look_at(old.local_name(), was))
        return e;
    constexpr std::uint32_t kept = hidden | system_file | archive | (can.renames_over ? 0 : read_only);
    if (error e = system::create_new(name, was.attributes & kept, file))
        return e;
    if constexpr (can.files_have_owners) {
        if (error e = inherit(file, shown, was, was.permissions))
            return unmade(name, file, e);
    }
    return 0;
}

}  // namespace runtime::files
