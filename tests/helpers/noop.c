/* A process that does nothing: what kiv's start-up is held against (tests/startup_guard_test). */
int main(void) {
    return 0;
}
