// An empty program that builds and exits with status zero.
int main(){}
