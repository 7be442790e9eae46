// A process that does nothing: the start-up cost that the kiv executable is measured against.
int main() {
    return 0;
}
