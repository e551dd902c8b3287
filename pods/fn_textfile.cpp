// Pod functions: text files, XML fields and global text.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

void vAddTextFileFunctions(PodFunction*) {}

}  // namespace saltrune::pod
