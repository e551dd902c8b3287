// PodMaster: the internal master of a channel.
int main() { return 1; }
