# The checkout's and the build tree's paths stay out of everything compiled
# (debug information, __FILE__), so two checkouts of one commit, built in
# different directories, give the same bytes and the same build IDs. The build
# tree's map comes last, so it wins for a build tree inside the checkout.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
