// dbms
