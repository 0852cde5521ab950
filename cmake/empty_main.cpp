int main() { return 0; } /* placeholder until the host exists */
