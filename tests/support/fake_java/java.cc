// A Java runtime's launcher in miniature, served as the bin/java of a fake
// runtime. Like the real launcher it cannot start without the files of its
// runtime beside it: without lib/libjli.so it ends the way the dynamic loader
// ends the real one (exit 127), without the JVM's files the way the real
// launcher does (exit 1). With all of them it becomes the machine's Java.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 127;
    exe[n] = '\0';
    std::string home(exe);
    home.resize(home.rfind('/'));  // bin
    home.resize(home.rfind('/'));  // the runtime's root

    if (!regular(home + "/lib/libjli.so")) {
        ::fprintf(stderr,
                  "%s: error while loading shared libraries: libjli.so: cannot open shared object file: "
                  "No such file or directory\n",
                  argv[0]);
        return 127;
    }
    for (const char* file : {"lib/jvm.cfg", "lib/server/libjvm.so", "lib/modules"}) {
        if (!regular(home + "/" + file)) {
            ::fprintf(stderr, "Error: missing `server' JVM at `%s/lib/server/libjvm.so'.\n", home.c_str());
            ::fprintf(stderr, "Please install or use the JRE or JDK that contains these missing components.\n");
            return 1;
        }
    }

    char java[PATH_MAX];
    if (!::realpath("/usr/bin/java", java)) return 127;
    ::execv(java, argv);
    ::perror("execv");
    return 127;
}
