# The language level and warnings of the stand-alone Windows trees (the
# platform tests and the smoke program), the same as the agent's own build.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_compile_options(-Wall -Wextra -Wpedantic)
