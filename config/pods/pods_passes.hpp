// The pods' passes: variable-name pods compiled into address-form pods by
// their alias tables, the alias listings, and the operand compiler.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace uff {

// The register an unresolved alias of row r gets: ALIAS_UNRESOLVED - r.
inline constexpr int32_t ALIAS_UNRESOLVED = -100000;

// Every variable-name pod with an alias table becomes a pod of the pod list;
// the report lines go to log. The alias sort's listing goes to dir/AliasSort.txt.
void vMatchVNamesToPods(std::FILE* log, const std::string& dir = ".");
// The register of name in the table (marked in used), else ALIAS_UNRESOLVED - row.
// Blanks in name are skipped and its letters raised, in name itself.
int32_t lMyGetVarNameReg(const VarNode& table, std::string& name, int row, std::vector<uint8_t>& used);
// Sorts the table by name (mode 0) or register (mode 1), then rewrites dir/AliasSort.txt.
void vSortAliases(VarNode& table, int mode, const std::string& dir);
// dir/AliasNames.txt and dir/AliasRegs.txt (which also sorts every table by
// register), and the blocks' passwords in dir/AliasPass.dat (0600).
void vWriteAliasFiles(const std::string& dir, std::FILE* log);

// Converts the numeric operands of every pod's rows to binary values (COMPILE_POD).
void vCompilePods(std::FILE* log);
// One operand in place: the row's operand type and bytes as compiling leaves them.
void vCompileOperand(uint8_t bFunction, uint8_t& bOperType, uint8_t (&abOperand)[12], bool bStrings);

}  // namespace uff
