// Runs the processor fuzzer's entry point over files and directories given on
// the command line, without libFuzzer: the committed corpus then runs in every
// test configuration (optimised, ASan+UBSan, TSan) as an ordinary test.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool RunFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

static int RunPath(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "no such file or directory: %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode))
        return RunFile(path) ? 1 : -1;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return -1;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    closedir(dir);
    int count = 0;
    for (const std::string& name : names) {
        int r = RunPath(path + "/" + name);
        if (r < 0)
            return -1;
        count += r;
    }
    return count;
}

int main(int argc, char** argv)
{
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        int r = RunPath(argv[i]);
        if (r < 0)
            return 1;
        total += r;
    }
    printf("%d inputs replayed\n", total);
    // An empty corpus would make this test pass without running anything.
    return total > 0 ? 0 : 1;
}
