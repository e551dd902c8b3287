# The one nanopb runtime of the build: Debian's libnanopb-dev, built with
# malloc support, so every user sees pb.h the same way. Parts link the
# target saltrune_nanopb; the generator stays with the part that needs it.
include_guard(GLOBAL)

find_library(NANOPB_LIBRARY NAMES libprotobuf-nanopb.a protobuf-nanopb REQUIRED)
find_path(NANOPB_INCLUDE_DIR pb_encode.h REQUIRED)

add_library(saltrune_nanopb INTERFACE)
target_include_directories(saltrune_nanopb INTERFACE ${NANOPB_INCLUDE_DIR})
target_compile_definitions(saltrune_nanopb INTERFACE PB_ENABLE_MALLOC=1)
target_link_libraries(saltrune_nanopb INTERFACE ${NANOPB_LIBRARY})
