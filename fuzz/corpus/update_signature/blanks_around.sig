 
Zm9vYmFy	
