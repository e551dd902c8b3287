// The tree's files made with their final mode and owner: each file is
// composed in memory and goes out in one write when it is closed, created
// with the mode and owner the tree gives its place, so no pass over the
// paths follows. The places and their modes:
//   R (top)       names with ".c" after the first character: the UFF file's mode
//                 (secrets 0600); without boot files (I is R) also the rules of I
//                 for runnable and secret files; every entry has the tree owner.
//   I (init)      runnable (*.sh, or S<digit><digit>... opening "#!"): mode|0115,
//                 other files mode|04, secrets 0600; tree owner.
//   R/ChannelNN   while its channel is written: the UFF file's mode (secrets 0600);
//                 tree owner.
//   elsewhere     0666 less the umask, or the writer's own mode; the caller's owner.
// Directories of R and I are made 0755 once each, the tree owner's.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace uff {

// The tree's root and init folders and whether boot files are made; the
// UFF file's listing gives the mode and owner. Also fixes R's and I's own
// mode and owner and the owner of the run's files already in R.
void vSetTreeLayout(const std::string& R, bool boot);
// No layout: later files take the plain rules (tests, benchmarks).
void vClearTreeLayout();

// A file of the secret list left in dir by an earlier run (a tree that is
// not emptied) is cut to 0600 too; the build's own are 0600 from creation.
void vTightenLeftSecrets(const std::string& dir);

// The tree was removed: its folders are made again.
void vForgetTreeDirs();

// While set, dir (a channel folder) is a place with the channel rules.
void vChannelFilesBegin(const std::string& dir);
void vChannelFilesEnd();

// Opens path for writing ("w", "wb", "w+b", "a", "ab") as a stream in
// memory; fclose writes it out in one call. The file is created with the
// mode and owner of its place; mode 0 takes 0666 less the umask where the
// place sets none. An existing file is cut, and given its place's mode.
// Null with errno set when the file cannot be created.
std::FILE* pOpenTreeFile(const std::string& path, const char* how, mode_t mode = 0, bool bSecret = false);

// The same for bytes at hand, in one write; bNoFollow: a link at path is not
// written through. False with errno set.
bool bWriteTreeBytes(const std::string& path, const void* data, size_t size, mode_t mode, bool bNoFollow);

// A directory of the tree, made once (0755, its place's owner).
void vMakeTreeDirOnce(const std::string& dir);

// True when the tree gives path an owner (a later owner change would be
// undone by the tree's own).
bool bTreeOwnsPath(const std::string& path);

}  // namespace uff
