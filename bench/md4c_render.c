/* md4c_render: the peer of bench/render-vs-peer.sh. Reads one markdown file (GitHub dialect:
 * tables and the rest) and writes md4c's HTML of it to standard output, as the quirlo CLI
 * does with a Quirlo document: the whole file read at once, the HTML gathered in memory and
 * written in one go. Built by the bench script when the md4c-html library is present. */
#include <md4c-html.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct buffer {
    char* data;
    size_t size;
    size_t capacity;
};

static int append(struct buffer* b, const char* text, size_t size) {
    if (b->size + size > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 1 << 16;
        while (capacity < b->size + size) capacity *= 2;
        char* grown = realloc(b->data, capacity);
        if (grown == NULL) return -1;
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->size, text, size);
    b->size += size;
    return 0;
}

static void on_output(const MD_CHAR* text, MD_SIZE size, void* userdata) {
    if (append(userdata, text, size) != 0) {
        fputs("md4c_render: out of memory\n", stderr);
        exit(1);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("Usage: md4c_render FILE\n", stderr);
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL) {
        perror(argv[1]);
        return 1;
    }
    struct buffer input = {0}, output = {0};
    char chunk[1 << 16];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        if (append(&input, chunk, n) != 0) return 1;
    fclose(file);
    if (md_html(input.data ? input.data : "", (MD_SIZE)input.size, on_output, &output,
                MD_DIALECT_GITHUB, 0) != 0) {
        fputs("md4c_render: rendering failed\n", stderr);
        return 1;
    }
    if (output.size > 0 && fwrite(output.data, 1, output.size, stdout) != output.size) return 1;
    free(input.data);
    free(output.data);
    return 0;
}
