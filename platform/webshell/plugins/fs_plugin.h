// The file-system plugin: "plugin:fs|<command>", every command confined to
// the path scopes of the grants that allowed it (webshell/plugins/
// path_scope.h).
//
// Paths are absolute, or relative to a base directory given as
// options.baseDir with a short name ("appdata", "temp", "home", ...; for
// copy_file and rename fromPathBaseDir/toPathBaseDir and
// oldPathBaseDir/newPathBaseDir). Before anything is touched a path is
// resolved (".", ".." and symbolic links, for the part that exists) and the
// real path checked against the scope: a refused path rejects with
// "path not allowed by the file-system scope: <path as given>".
//
// Commands (arguments -> answer):
//   exists {path, options} -> bool
//   stat / lstat {path, options}, fstat {rid} -> file info {isFile,
//       isDirectory, isSymlink, size, mtime, atime, ctime (ms since the
//       epoch), readonly, mode, uid, gid, dev, ino, nlink, rdev, blksize,
//       blocks}
//   size {path} -> bytes of a file, or of the files below a folder (entries
//       outside the scope not counted)
//   read_dir {path, options} -> [{name, isDirectory, isFile, isSymlink}]
//   read_file {path, options} -> [byte, ...]
//   read_text_file {path, options} -> text (UTF-8; invalid sequences become
//       U+FFFD)
//   read_text_file_lines {path, options} -> rid;
//       read_text_file_lines_next {rid} -> {line, done}
//   mkdir {path, options: {recursive, mode}}; remove {path, options:
//       {recursive}}; rename {oldPath, newPath, options}; copy_file
//       {fromPath, toPath, options}; truncate {path, len, options};
//       write_file {path, data: [byte, ...], options: {append, create,
//       createNew, mode}}; write_text_file {path, data: text, options}
//       -> null
//   create {path, options} -> rid (read-write, truncated);
//   open {path, options: {read, write, append, truncate, create,
//       createNew, mode}} -> rid
//   read {rid, len} -> {bytes: [...], count}; write {rid, data} -> count;
//   seek {rid, offset, whence: 0 start | 1 current | 2 end} -> position;
//   ftruncate {rid, len}
//   watch {paths, options: {recursive, delayMs}, onEvent: callback id}
//       -> rid; unwatch {rid}. Events {type: "create" | "modify" |
//       "remove" | "rename", paths: [...]} for paths in the scope; with
//       delayMs (not null) they come as arrays, at most one per delayMs.
// Commands on paths alone run, in the order they came, on a thread of the
// plugin's own, so that large files do not stall the windows; those on open
// files, line readers and watches run on the main thread.
// Open files, line readers and watches are resources of the core plugins'
// table, closed with "plugin:resources|close" {rid} like any other.
#pragma once

#include <memory>

namespace webshell {

class App;
class CommandAuthorizer;
namespace plugins {
class ResourceTable;
}  // namespace plugins

struct FsPluginOptions {
  // Asked, before "open" creates, truncates or opens a file for writing,
  // whether the page may also invoke "plugin:fs|write" on that path. Null:
  // open answers read-only handles only, and refuses those options.
  std::shared_ptr<const CommandAuthorizer> authorizer;
  // The table RegisterCorePlugins answers, which holds the open files, line
  // readers and watches. Required: without it nothing is registered.
  std::shared_ptr<plugins::ResourceTable> resources;
};

// Registers the commands on `app` (main thread). Names already taken are
// left to their existing handlers.
void RegisterFsPlugin(App& app, const FsPluginOptions& options);

}  // namespace webshell
