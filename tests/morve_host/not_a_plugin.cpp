// A shared library without the registration function: the host loads it and
// must refuse to go on.
extern "C" int not_a_plugin_marker() {
    return 42;
}
