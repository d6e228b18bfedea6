// Does nothing and reports success, since main returns 0 on reaching its end.
int main(){}
